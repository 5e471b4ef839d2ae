#include "engine/transport/vless/h2.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "engine/transport/tls/coro_conn.h"

namespace velmora::engine::vless {
namespace {

using tls::IoResult;
using tls::kTuple;

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoAway = 7, kWindowUpdate = 8,
                       kContinuation = 9;
constexpr std::uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8, kPriority = 0x20;
constexpr std::uint32_t kStream = 1;
constexpr std::int64_t kDefaultWindow = 65535;
constexpr std::uint32_t kOurWindow = 16 << 20;
constexpr std::size_t kMaxFrameWeAccept = 1 << 20;

void frameHeader(std::vector<std::uint8_t>& out, std::size_t len, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
  out.push_back(static_cast<std::uint8_t>(len >> 16));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.push_back(type);
  out.push_back(flags);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(stream >> s));
}

void windowUpdate(std::vector<std::uint8_t>& out, std::uint32_t stream, std::uint32_t inc) {
  frameHeader(out, 4, kWindowUpdate, 0, stream);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(inc >> s));
}

// HPACK literal without indexing, name from the static table.
void literal(std::vector<std::uint8_t>& out, std::uint8_t nameIndex, const std::string& value) {
  out.push_back(nameIndex);
  // 7-bit prefixed length, no Huffman coding.
  std::size_t n = value.size();
  if (n < 127) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(127);
    n -= 127;
    while (n >= 128) {
      out.push_back(static_cast<std::uint8_t>(n % 128 + 128));
      n /= 128;
    }
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), value.begin(), value.end());
}

class H2Conn final : public tls::CoroConn {
 public:
  explicit H2Conn(ConnPtr inner)
      : inner_(std::move(inner)), writeLock_(inner_->get_executor(), 1), windowChanged_(inner_->get_executor(), 1) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override {
    windowChanged_.close();
    inner_->close();
  }
  void shutdownWrite() override { inner_->shutdownWrite(); }

  asio::awaitable<error_code> send(std::vector<std::uint8_t> bytes) {
    co_await writeLock_.async_send(error_code{}, kTuple);
    auto [ec, n] = co_await asio::async_write(*inner_, asio::buffer(bytes), kTuple);
    writeLock_.try_receive([](error_code) {});
    co_return ec;
  }

 protected:
  asio::awaitable<IoResult> doWrite(asio::const_buffer b) override {
    std::size_t n = 0;
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (failed_) co_return IoResult{asio::error::connection_reset, 0};
        std::int64_t room = std::min({connSend_, streamSend_, static_cast<std::int64_t>(maxFrame_)});
        if (room > 0) {
          n = std::min<std::size_t>(b.size(), static_cast<std::size_t>(room));
          connSend_ -= static_cast<std::int64_t>(n);
          streamSend_ -= static_cast<std::int64_t>(n);
          break;
        }
      }
      // The peer's window is full: wait for its WINDOW_UPDATE or SETTINGS.
      auto [ec] = co_await windowChanged_.async_receive(kTuple);
      if (ec) co_return IoResult{asio::error::connection_reset, 0};
    }
    std::vector<std::uint8_t> f;
    f.reserve(9 + n);
    frameHeader(f, n, kData, 0, kStream);
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    f.insert(f.end(), p, p + n);
    if (auto ec = co_await send(std::move(f))) co_return IoResult{ec, 0};
    co_return IoResult{{}, n};
  }

  asio::awaitable<IoResult> doRead(asio::mutable_buffer b) override {
    for (;;) {
      if (dataPos_ < data_.size()) {
        std::size_t n = std::min(b.size(), data_.size() - dataPos_);
        std::memcpy(b.data(), data_.data() + dataPos_, n);
        dataPos_ += n;
        co_return IoResult{{}, n};
      }
      if (ended_) co_return IoResult{asio::error::eof, 0};
      if (auto ec = co_await readFrame()) {
        fail();
        co_return IoResult{ec, 0};
      }
    }
  }

 private:
  void fail() {
    std::lock_guard l(mu_);
    failed_ = true;
    windowChanged_.close();
  }
  void wake() { windowChanged_.try_send(error_code{}); }

  asio::awaitable<error_code> readExact(std::uint8_t* p, std::size_t n) {
    auto [ec, got] = co_await asio::async_read(*inner_, asio::buffer(p, n), kTuple);
    co_return ec;
  }

  asio::awaitable<error_code> readFrame() {
    std::array<std::uint8_t, 9> h{};
    if (auto ec = co_await readExact(h.data(), 9)) co_return ec;
    std::size_t len = static_cast<std::size_t>(h[0]) << 16 | h[1] << 8 | h[2];
    std::uint8_t type = h[3], flags = h[4];
    std::uint32_t stream = static_cast<std::uint32_t>((h[5] & 0x7F) << 24 | h[6] << 16 | h[7] << 8 | h[8]);
    if (len > kMaxFrameWeAccept) co_return asio::error::message_size;
    std::vector<std::uint8_t> body(len);
    if (len > 0) {
      if (auto ec = co_await readExact(body.data(), len)) co_return ec;
    }
    switch (type) {
      case kData: {
        if (stream != kStream) break;
        std::size_t off = 0, end = body.size();
        if (flags & kPadded) {
          if (body.empty() || body[0] >= body.size()) co_return asio::error::invalid_argument;
          off = 1;
          end -= body[0];
        }
        if (!headersSeen_) co_return asio::error::invalid_argument;
        data_.assign(body.begin() + static_cast<std::ptrdiff_t>(off), body.begin() + static_cast<std::ptrdiff_t>(end));
        dataPos_ = 0;
        if (flags & kEndStream) ended_ = true;
        // Give the window back as we take data, in batches.
        unacked_ += len;
        if (unacked_ >= kOurWindow / 4) {
          std::vector<std::uint8_t> wu;
          windowUpdate(wu, 0, static_cast<std::uint32_t>(unacked_));
          windowUpdate(wu, kStream, static_cast<std::uint32_t>(unacked_));
          unacked_ = 0;
          if (auto ec = co_await send(std::move(wu))) co_return ec;
        }
        break;
      }
      case kHeaders:
      case kContinuation: {
        if (stream != kStream) break;
        if (!headersSeen_) {
          std::size_t off = 0;
          if (flags & kPadded) off += 1;
          if (flags & kPriority) off += 5;
          if (type == kHeaders && off < body.size()) {
            // A status other than 200 (static entry 8, which servers send indexed) is a refusal.
            if (body[off] != 0x88) co_return asio::error::connection_refused;
          }
          headersSeen_ = (flags & kEndHeaders) != 0;
        }
        if (flags & kEndStream) ended_ = true;
        break;
      }
      case kRstStream:
        if (stream == kStream) co_return asio::error::connection_reset;
        break;
      case kGoAway:
        ended_ = true;
        break;
      case kSettings: {
        if (flags & kAck) break;
        if (body.size() % 6 != 0) co_return asio::error::invalid_argument;
        {
          std::lock_guard l(mu_);
          for (std::size_t i = 0; i < body.size(); i += 6) {
            std::uint16_t id = static_cast<std::uint16_t>(body[i] << 8 | body[i + 1]);
            std::uint32_t v = static_cast<std::uint32_t>(body[i + 2] << 24 | body[i + 3] << 16 | body[i + 4] << 8 | body[i + 5]);
            if (id == 4) {
              if (v > 0x7FFFFFFF) co_return asio::error::invalid_argument;
              streamSend_ += static_cast<std::int64_t>(v) - peerInitialWindow_;
              peerInitialWindow_ = v;
            } else if (id == 5) {
              if (v < 16384 || v > 16777215) co_return asio::error::invalid_argument;
              maxFrame_ = v;
            }
          }
        }
        wake();
        std::vector<std::uint8_t> ack;
        frameHeader(ack, 0, kSettings, kAck, 0);
        if (auto ec = co_await send(std::move(ack))) co_return ec;
        break;
      }
      case kPing: {
        if ((flags & kAck) || body.size() != 8) break;
        std::vector<std::uint8_t> pong;
        frameHeader(pong, 8, kPing, kAck, 0);
        pong.insert(pong.end(), body.begin(), body.end());
        if (auto ec = co_await send(std::move(pong))) co_return ec;
        break;
      }
      case kWindowUpdate: {
        if (body.size() != 4) co_return asio::error::invalid_argument;
        std::uint32_t inc = static_cast<std::uint32_t>((body[0] & 0x7F) << 24 | body[1] << 16 | body[2] << 8 | body[3]);
        {
          std::lock_guard l(mu_);
          if (stream == 0) connSend_ += inc;
          else if (stream == kStream) streamSend_ += inc;
        }
        wake();
        break;
      }
      default:
        break;  // PRIORITY, PUSH_PROMISE (disabled), unknown: ignored
    }
    co_return error_code{};
  }

  ConnPtr inner_;
  asio::experimental::concurrent_channel<void(error_code)> writeLock_;
  asio::experimental::concurrent_channel<void(error_code)> windowChanged_;
  std::mutex mu_;
  std::int64_t connSend_ = kDefaultWindow, streamSend_ = kDefaultWindow, peerInitialWindow_ = kDefaultWindow;
  std::size_t maxFrame_ = 16384;
  bool failed_ = false;
  std::vector<std::uint8_t> data_;
  std::size_t dataPos_ = 0;
  std::size_t unacked_ = 0;
  bool headersSeen_ = false, ended_ = false;
};

}  // namespace

asio::awaitable<Result<ConnPtr>> h2Connect(ConnPtr tlsStream, H2Options o) {
  auto conn = std::make_unique<H2Conn>(std::move(tlsStream));
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<std::uint8_t> out(kPreface.begin(), kPreface.end());
  // SETTINGS: no push, a large window for the response body.
  frameHeader(out, 12, kSettings, 0, 0);
  std::array<std::uint8_t, 12> settings = {0, 2, 0, 0, 0, 0, 0, 4,
                                           static_cast<std::uint8_t>(kOurWindow >> 24), static_cast<std::uint8_t>(kOurWindow >> 16),
                                           static_cast<std::uint8_t>(kOurWindow >> 8), static_cast<std::uint8_t>(kOurWindow)};
  out.insert(out.end(), settings.begin(), settings.end());
  windowUpdate(out, 0, kOurWindow - static_cast<std::uint32_t>(kDefaultWindow));
  std::vector<std::uint8_t> block;
  literal(block, 2, "PUT");
  block.push_back(0x87);  // :scheme https
  literal(block, 4, o.path.empty() ? "/" : o.path);
  literal(block, 1, o.host);
  frameHeader(out, block.size(), kHeaders, kEndHeaders, kStream);
  out.insert(out.end(), block.begin(), block.end());
  if (auto ec = co_await conn->send(std::move(out))) co_return failf("h2: send request: {}", ec.message());
  co_return ConnPtr(std::move(conn));
}

}  // namespace velmora::engine::vless
