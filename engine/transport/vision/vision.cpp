/*
 * Wraps a stream so that early writes leave as padded frames and the peer's frames are unwrapped
 * on reading, until a frame's command ends the padding for that direction and bytes pass through
 * untouched. What reads and writes reveal about an inner TLS session is pooled under a mutex, and
 * each write picks its closing command from it. The first frame carries the user id, so one
 * operation claims the right to send it and writes that come second wait until it is out.
 */
#include "engine/transport/vision/vision.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/rand.h>

#include "engine/common/asio.h"
#include "engine/transport/tls/coro_conn.h"

namespace velmora::engine::vision {
namespace {

using tls::IoResult;
using tls::kTuple;

constexpr auto kFirstWriteWait = std::chrono::milliseconds(100);

// Each thread has its own generator, so no lock is needed. n must be at least 1, because n - 1
// would wrap at zero; randomBelow(256) gives 0 to 255.
std::uint32_t randomBelow(std::uint32_t n) {
  thread_local std::mt19937 rng = [] {
    std::uint32_t seed[4];
    RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed);
    std::seed_seq s(seed, seed + 4);
    return std::mt19937(s);
  }();
  return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
}

bool isHandshakeRecord(std::span<const std::uint8_t> d) { return d.size() >= 6 && d[0] == 0x16 && d[1] == 3; }
bool isClientHello(std::span<const std::uint8_t> d) { return isHandshakeRecord(d) && d[5] == 1; }
bool isServerHello(std::span<const std::uint8_t> d) { return isHandshakeRecord(d) && d[5] == 2; }
bool selectsTls13(std::span<const std::uint8_t> d) {
  // The supported_versions extension as a ServerHello carries it: type 002b, length 2, version
  // 0304. It is searched for anywhere in the bytes, so the fields before it need no parsing.
  static const std::uint8_t kSel[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  return std::search(d.begin(), d.end(), std::begin(kSel), std::end(kSel)) != d.end();
}
// A client that sends its Finished with its first request writes the compatibility
// change_cipher_spec record, then application data records, in one piece.
bool isApplicationData(std::span<const std::uint8_t> d) {
  if (d.size() >= 6 && d[0] == 0x14 && d[1] == 3 && d[2] == 3 && d[3] == 0 && d[4] == 1) d = d.subspan(6);
  return d.size() >= 3 && d[0] == 0x17 && d[1] == 3 && d[2] == 3;
}

}  // namespace

// A state machine whose progress lives in the members, so it can stop at any byte and resume: an
// id split into 10 and 6 bytes is compared over two calls. After the ending frame it stops even if
// input is left, and the returned count tells the caller where plain data starts.
Result<std::size_t> FrameReader::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  std::size_t used = 0;
  while (used < in.size() && !finished_) {
    if (uuidSeen_ < 16) {
      std::size_t n = std::min(16 - uuidSeen_, in.size() - used);
      if (std::memcmp(in.data() + used, id_.data() + uuidSeen_, n) != 0)
        return fail("vision: the server's first frame does not carry our user id");
      uuidSeen_ += n;
      used += n;
      continue;
    }
    if (!inFrame_) {
      std::size_t n = std::min(5 - headSeen_, in.size() - used);
      std::memcpy(head_.data() + headSeen_, in.data() + used, n);
      headSeen_ += n;
      used += n;
      if (headSeen_ < 5) break;
      command_ = head_[0];
      if (command_ > kCommandDirect) return failf("vision: unknown frame command {}", command_);
      // Both lengths are high byte first: the header 00 01 2C 00 64 means command 0, 300 content
      // bytes and 100 of padding.
      contentLeft_ = static_cast<std::size_t>(head_[1] << 8 | head_[2]);
      paddingLeft_ = static_cast<std::size_t>(head_[3] << 8 | head_[4]);
      inFrame_ = true;
      headSeen_ = 0;
    }
    if (contentLeft_ > 0) {
      std::size_t n = std::min(contentLeft_, in.size() - used);
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(used),
                 in.begin() + static_cast<std::ptrdiff_t>(used + n));
      contentLeft_ -= n;
      used += n;
      if (contentLeft_ > 0) break;
    }
    if (paddingLeft_ > 0) {
      std::size_t n = std::min(paddingLeft_, in.size() - used);
      paddingLeft_ -= n;
      used += n;
      if (paddingLeft_ > 0) break;
    }
    // Reached once content and padding are both used up, at once for a frame that has neither. A
    // command other than Continue then ends the framing for good.
    inFrame_ = false;
    if (command_ != kCommandContinue) finished_ = true;
  }
  return used;
}

void appendFrame(std::vector<std::uint8_t>& out, const Uuid* first, std::uint8_t command,
                 std::span<const std::uint8_t> content, bool longPadding) {
  std::size_t c = content.size();
  // The inner min keeps the subtraction from wrapping when the content exceeds a frame's room.
  // 8100 bytes of content leave 71 for padding.
  std::size_t room = kMaxFrame - kFrameOverhead - std::min(c, kMaxFrame - kFrameOverhead);
  // Long padding lifts small content to a total of 900 to 1399 bytes: with c = 300, p is 600 to
  // 1099. Otherwise p is 0 to 255.
  std::size_t p = (longPadding && c < 900) ? randomBelow(500) + 900 - c : randomBelow(256);
  p = std::min(p, room);
  if (first) out.insert(out.end(), first->begin(), first->end());
  out.push_back(command);
  out.push_back(static_cast<std::uint8_t>(c >> 8));
  out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(static_cast<std::uint8_t>(p >> 8));
  out.push_back(static_cast<std::uint8_t>(p));
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), p, 0);
}

namespace {

class VisionConn final : public tls::CoroConn {
 public:
  VisionConn(ConnPtr inner, const Uuid& id, DirectSwitch sw, Role role)
      : inner_(std::move(inner)),
        id_(id),
        switch_(std::move(sw)),
        reader_(id),
        firstWritten_(inner_->get_executor()),
        client_(role == Role::Client) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  State state() const {
    std::lock_guard l(mu_);
    return st_;
  }

 protected:
  Conn* readPassThrough() override { return reader_.finished() && plainPos_ >= plain_.size() ? inner_.get() : nullptr; }
  Conn* writePassThrough() override {
    std::lock_guard l(mu_);
    return firstDone_ && !st_.writePadding ? inner_.get() : nullptr;
  }

  asio::awaitable<IoResult> doWrite(asio::const_buffer b) override {
    if (!firstDone_) {
      // A write that lost the claim waits, since its frame must not go out ahead of the id.
      if (!takeFirst()) co_await firstWritten_.wait();
    }
    bool padding;
    {
      std::lock_guard l(mu_);
      padding = st_.writePadding;
    }
    if (!padding) {
      auto [ec, n] = co_await inner_->async_write_some(b, kTuple);
      co_return IoResult{ec, n};
    }
    std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(b.data()),
                                       std::min<std::size_t>(b.size(), 4 * (kMaxFrame - kFrameOverhead)));
    std::uint8_t last = decideCommand(data);
    out_.clear();
    const std::size_t chunk = kMaxFrame - kFrameOverhead;
    // off == 0 lets an empty write still send one frame. 20000 bytes become pieces of 8171, 8171
    // and 3658, the first two marked Continue.
    for (std::size_t off = 0; off < data.size() || off == 0; off += chunk) {
      auto piece = data.subspan(off, std::min(chunk, data.size() - off));
      bool isLast = off + chunk >= data.size();
      appendFrame(out_, firstFrame_ ? &id_ : nullptr, isLast ? last : kCommandContinue, piece, longPadding_);
      firstFrame_ = false;
      if (data.empty()) break;
    }
    auto [ec, n] = co_await asio::async_write(*inner_, asio::buffer(out_), kTuple);
    // Called on failure too, or an operation waiting for the first frame would not wake.
    finishFirst();
    if (ec) co_return IoResult{ec, 0};
    if (last != kCommandContinue) {
      std::lock_guard l(mu_);
      st_.writePadding = false;
      if (last == kCommandDirect) {
        // Called after the write has completed, because the frame announcing the switch must still
        // travel through the outer TLS.
        switch_.writeDirect();
        st_.wroteDirect = true;
      }
    }
    co_return IoResult{{}, data.size()};
  }

  asio::awaitable<IoResult> doRead(asio::mutable_buffer b) override {
    if (client_ && !firstDone_) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(get_executor(), kFirstWriteWait);
      // Whichever comes first ends the wait. If a write has claimed the first frame by then,
      // takeFirst fails and the read goes straight on.
      co_await serialised(firstWritten_.wait() || t.async_wait(kTuple));
      if (takeFirst()) {
        // The server speaks first: our header must not travel alone, so an empty
        // frame with long padding goes with it.
        out0_.clear();
        appendFrame(out0_, &id_, kCommandContinue, {}, true);
        // Cleared before finishFirst releases a waiting write, which would otherwise send the id
        // again.
        firstFrame_ = false;
        auto [ec, n] = co_await asio::async_write(*inner_, asio::buffer(out0_), kTuple);
        finishFirst();
        if (ec) co_return IoResult{ec, 0};
      }
    }
    auto* out = static_cast<std::uint8_t*>(b.data());
    for (;;) {
      if (plainPos_ < plain_.size()) {
        std::size_t n = std::min(b.size(), plain_.size() - plainPos_);
        std::memcpy(out, plain_.data() + plainPos_, n);
        plainPos_ += n;
        if (plainPos_ == plain_.size()) plain_.clear(), plainPos_ = 0;
        co_return IoResult{{}, n};
      }
      if (reader_.finished()) {
        auto [ec, n] = co_await inner_->async_read_some(b, kTuple);
        co_return IoResult{ec, n};
      }
      raw_.resize(32768);
      auto [ec, n] = co_await inner_->async_read_some(asio::buffer(raw_), kTuple);
      if (ec) co_return IoResult{ec, 0};
      std::size_t before = plain_.size();
      auto used = reader_.feed({raw_.data(), n}, plain_);
      if (!used) co_return IoResult{asio::error::invalid_argument, 0};
      inspectRead({plain_.data() + before, plain_.size() - before});
      if (reader_.finished()) {
        std::lock_guard l(mu_);
        st_.readPadding = false;
        if (reader_.finalCommand() == kCommandDirect) {
          if (!switch_.readDirect) co_return IoResult{asio::error::operation_not_supported, 0};
          // Must run before the next read of inner_, as the peer's bytes from there on are no
          // longer wrapped by the outer TLS.
          switch_.readDirect();
          st_.readDirect = true;
        }
        // Bytes after the last frame of that record are plain payload.
        plain_.insert(plain_.end(), raw_.begin() + static_cast<std::ptrdiff_t>(*used),
                      raw_.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
  }

 private:
  bool takeFirst() {
    std::lock_guard l(firstMu_);
    if (firstTaken_) return false;
    firstTaken_ = true;
    return true;
  }
  void finishFirst() {
    if (!firstDone_.exchange(true)) firstWritten_.set();
  }

  void inspectRead(std::span<const std::uint8_t> content) {
    if (content.empty()) return;
    std::lock_guard l(mu_);
    // Eight non-empty packets are inspected; the ninth and later ones return here.
    if (readPackets_++ >= kInspectBudget) return;
    if (isClientHello(content) || isServerHello(content)) st_.innerTls = true;
    if (isServerHello(content) && selectsTls13(content)) st_.innerTls13 = true;
    if (isServerHello(content) && !selectsTls13(content)) tls12_ = true;
  }

  // The command of the last frame of this write, from what both directions have shown.
  std::uint8_t decideCommand(std::span<const std::uint8_t> data) {
    std::lock_guard l(mu_);
    // The empty frame a read may send first is not counted, so the first real write still gets the
    // ClientHello test and long padding.
    ++writePackets_;
    if (writePackets_ == 1) st_.innerTls = st_.innerTls || isClientHello(data) || isServerHello(data);
    if (isServerHello(data)) {
      st_.innerTls = true;
      if (selectsTls13(data))
        st_.innerTls13 = true;
      else
        tls12_ = true;
    }
    longPadding_ = writePackets_ == 1 || st_.innerTls;
    // Application data after a TLS 1.3 ServerHello is already encrypted by the inner session, so
    // the outer layer can be left if a switch exists; otherwise just the padding stops.
    if (st_.innerTls13 && isApplicationData(data)) return switch_.writeDirect ? kCommandDirect : kCommandEnd;
    if (tls12_ && isApplicationData(data)) return kCommandEnd;
    // Without signs of TLS the fourth write is the last padded one; with them, the eighth is at
    // the latest.
    if (!st_.innerTls && writePackets_ >= 4) return kCommandEnd;
    if (writePackets_ >= kInspectBudget) return kCommandEnd;
    return kCommandContinue;
  }

  ConnPtr inner_;
  Uuid id_;
  DirectSwitch switch_;
  FrameReader reader_;
  // Guards st_, tls12_ and the packet counts. reader_ and the buffers stay outside it, since reads
  // and writes have their own.
  mutable std::mutex mu_;
  State st_;
  bool tls12_ = false;
  int writePackets_ = 0, readPackets_ = 0;
  bool firstFrame_ = true, longPadding_ = true;
  std::mutex firstMu_;
  bool firstTaken_ = false;
  std::atomic<bool> firstDone_ = false;
  tls::AsyncEvent firstWritten_;
  std::vector<std::uint8_t> out_, out0_, raw_, plain_;
  std::size_t plainPos_ = 0;
  bool client_;
};

}  // namespace

ConnPtr makeConn(ConnPtr inner, const Uuid& id, DirectSwitch tlsBelow, Role role) {
  return std::make_unique<VisionConn>(std::move(inner), id, std::move(tlsBelow), role);
}

State stateOf(Conn& c) {
  // For a stream of another type the default State comes back, which says padding is still on in
  // both directions.
  if (auto* v = dynamic_cast<VisionConn*>(&c)) return v->state();
  return {};
}

}  // namespace velmora::engine::vision
