#include "engine/transport/vless/ws.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "engine/common/text.h"
#include "engine/transport/tls/coro_conn.h"

namespace velmora::engine::vless {
namespace {

using tls::IoResult;
using tls::kTuple;

// Checked before each read of 4096 bytes, so the buffer can pass this limit by one read: at
// exactly 16384 bytes it still grows to 20480.
constexpr std::size_t kMaxResponseHead = 16 * 1024;
constexpr std::size_t kMaxFramePayload = 64 * 1024;

std::string base64(const std::uint8_t* data, std::size_t n) {
  // Rounds up to whole groups of three: 16 bytes give 4 * (18 / 3) = 24 characters.
  // EVP_EncodeBlock also writes a NUL behind them, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string base64UrlRaw(const std::uint8_t* data, std::size_t n) {
  std::string s = base64(data, n);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

class WsConn final : public tls::CoroConn {
 public:
  // The initialiser of ready_ uses inner_, so inner_ must stay declared before it.
  WsConn(ConnPtr inner, WsOptions o) : inner_(std::move(inner)), opts_(std::move(o)), ready_(inner_->get_executor()) {
    std::uint32_t seed[4];
    RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed);
    std::seed_seq seq(seed, seed + 4);
    rng_.seed(seq);
  }

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }

  // The upgrade exchange; `early` travels in the request.
  asio::awaitable<Result<>> handshake(std::span<const std::uint8_t> early) {
    std::uint8_t keyRaw[16];
    RAND_bytes(keyRaw, sizeof keyRaw);
    std::string key = base64(keyRaw, sizeof keyRaw);
    std::string request =
        wsUpgradeRequest(opts_, key, early.empty() ? std::string() : base64UrlRaw(early.data(), early.size()));
    auto [wec, wn] = co_await asio::async_write(*inner_, asio::buffer(request), kTuple);
    if (wec) co_return failf("websocket: send upgrade: {}", wec.message());

    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      if (rbuf_.size() > kMaxResponseHead) co_return fail("websocket: upgrade response too large");
      std::size_t old = rbuf_.size();
      rbuf_.resize(old + 4096);
      auto [ec, n] = co_await inner_->async_read_some(asio::buffer(rbuf_.data() + old, 4096), kTuple);
      rbuf_.resize(old + n);
      if (ec)
        co_return failf("websocket: read upgrade response: {}",
                        ec == asio::error::eof ? "connection closed" : ec.message());
      std::string_view sv(reinterpret_cast<const char*>(rbuf_.data()), rbuf_.size());
      end = sv.find("\r\n\r\n");
    }
    std::string head(reinterpret_cast<const char*>(rbuf_.data()), end);
    rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(end + 4));

    std::string_view rest(head);
    std::size_t eol = rest.find("\r\n");
    std::string_view status = rest.substr(0, eol);
    if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status.substr(9, 3) != "101") {
      co_return failf("websocket: upgrade refused: {}", status);
    }
    bool acceptOk = opts_.httpUpgrade;
    bool upgradeOk = false;
    std::string expected = wsAcceptFor(key);
    while (eol != std::string_view::npos) {
      rest.remove_prefix(eol + 2);
      eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto name = trim(line.substr(0, colon), " \t\r");
      auto value = trim(line.substr(colon + 1), " \t\r");
      if (asciiIEquals(name, "Sec-WebSocket-Accept")) acceptOk = acceptOk || value == expected;
      if (asciiIEquals(name, "Upgrade")) upgradeOk = asciiIEquals(value, "websocket");
    }
    if (!upgradeOk) co_return fail("websocket: upgrade response lacks Upgrade: websocket");
    if (!acceptOk) co_return fail("websocket: wrong Sec-WebSocket-Accept");
    co_return Result<>{};
  }

  // failed_ is written before the atomic readyFlag_, so a reader that sees the flag also sees the
  // result. A failure must be published too, or a waiting doRead would never wake.
  void markReady(bool ok) {
    failed_ = !ok;
    readyFlag_ = true;
    ready_.set();
  }
  bool deferred() const { return !readyFlag_; }

 protected:
  asio::awaitable<IoResult> doWrite(asio::const_buffer b) override {
    if (!readyFlag_) {
      // First write of a deferred upgrade: its front rides in the request.
      std::size_t take = std::min(b.size(), opts_.maxEarlyData);
      auto r = co_await handshake({static_cast<const std::uint8_t*>(b.data()), take});
      if (!r) error_ = r.error();
      markReady(r.has_value());
      if (!r) co_return IoResult{asio::error::connection_refused, 0};
      // Reports only the bytes that went into the request, and the caller must write the rest
      // again. With maxEarlyData at 2048, a write of 3000 bytes returns 2048 and the other 952 go
      // out as a frame.
      co_return IoResult{{}, take};
    }
    if (failed_) co_return IoResult{asio::error::connection_refused, 0};
    if (opts_.httpUpgrade) {
      auto [ec, n] = co_await inner_->async_write_some(b, kTuple);
      co_return IoResult{ec, n};
    }
    std::size_t n = std::min(b.size(), kMaxFramePayload);
    wbuf_.clear();
    {
      std::lock_guard lock(pongMu_);
      // wbuf_ was just cleared, so the swap both takes the queued pongs and empties the queue, and
      // the lock is not held during the network write.
      wbuf_.swap(pendingControl_);
    }
    std::size_t at = wbuf_.size();
    // Reserves room for the longest header; the resize below trims it to what was used. Five
    // payload bytes need a header of 2 + 4 = 6 bytes.
    wbuf_.resize(at + 14 + n);
    std::uint8_t* p = wbuf_.data() + at;
    std::size_t h = 0;
    p[h++] = 0x82;  // FIN, binary
    if (n < 126) {
      p[h++] = static_cast<std::uint8_t>(0x80 | n);
    } else {
      p[h++] = 0x80 | 126;
      p[h++] = static_cast<std::uint8_t>(n >> 8);
      p[h++] = static_cast<std::uint8_t>(n);
    }
    std::uint32_t mask = rng_();
    std::uint8_t m[4];
    std::memcpy(m, &mask, 4);
    std::memcpy(p + h, m, 4);
    h += 4;
    const auto* src = static_cast<const std::uint8_t*>(b.data());
    for (std::size_t i = 0; i < n; ++i) p[h + i] = src[i] ^ m[i & 3];
    wbuf_.resize(at + h + n);
    auto [ec, wn] = co_await asio::async_write(*inner_, asio::buffer(wbuf_), kTuple);
    if (ec) co_return IoResult{ec, 0};
    // Counts payload only. Header and pong bytes are not the caller's and would upset its position
    // in the data.
    co_return IoResult{{}, n};
  }

  asio::awaitable<IoResult> doRead(asio::mutable_buffer b) override {
    if (!readyFlag_) co_await ready_.wait();
    if (failed_) co_return IoResult{asio::error::connection_refused, 0};
    auto* out = static_cast<std::uint8_t*>(b.data());
    if (opts_.httpUpgrade) {
      if (rpos_ < rbuf_.size()) co_return IoResult{{}, takeBuffered(out, b.size())};
      auto [ec, n] = co_await inner_->async_read_some(b, kTuple);
      co_return IoResult{ec, n};
    }
    // Loops because a control frame or an empty data frame leaves frameLeft_ at zero, and
    // returning zero bytes without an error would tell the caller nothing.
    while (frameLeft_ == 0) {
      if (auto ec = co_await readFrameHeader()) co_return IoResult{ec, 0};
    }
    // Never asks for more than the current frame holds, so a direct read into the caller's memory
    // cannot swallow the next header.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), frameLeft_));
    std::size_t n;
    if (rpos_ < rbuf_.size()) {
      n = takeBuffered(out, want);
    } else {
      auto [ec, got] = co_await inner_->async_read_some(asio::buffer(out, want), kTuple);
      if (ec) co_return IoResult{ec, 0};
      n = got;
    }
    if (masked_) {
      // maskPos_ carries the key position over partial reads: if 3 bytes of a frame were read
      // before, the next byte uses maskKey_[3].
      for (std::size_t i = 0; i < n; ++i) out[i] ^= maskKey_[(maskPos_ + i) & 3];
      maskPos_ += n;
    }
    frameLeft_ -= n;
    co_return IoResult{{}, n};
  }

 private:
  std::size_t takeBuffered(std::uint8_t* out, std::size_t max) {
    std::size_t n = std::min(max, rbuf_.size() - rpos_);
    std::memcpy(out, rbuf_.data() + rpos_, n);
    rpos_ += n;
    if (rpos_ == rbuf_.size()) {
      rbuf_.clear();
      rpos_ = 0;
    }
    return n;
  }

  // Makes at least `n` unread bytes available in rbuf_.
  asio::awaitable<error_code> fill(std::size_t n) {
    // Moves unread bytes to the front before growing, which changes rpos_ and may reallocate
    // rbuf_. Pointers and offsets into the buffer must be taken again after each call.
    while (rbuf_.size() - rpos_ < n) {
      if (rpos_ > 0) {
        rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_));
        rpos_ = 0;
      }
      std::size_t old = rbuf_.size();
      rbuf_.resize(old + 4096);
      auto [ec, got] = co_await inner_->async_read_some(asio::buffer(rbuf_.data() + old, 4096), kTuple);
      rbuf_.resize(old + got);
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // Reads one frame header. Data frames set frameLeft_; control frames are handled here.
  asio::awaitable<error_code> readFrameHeader() {
    if (auto ec = co_await fill(2)) co_return ec;
    std::uint8_t b0 = rbuf_[rpos_], b1 = rbuf_[rpos_ + 1];
    std::size_t need = 2 + ((b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
    if (auto ec = co_await fill(need)) co_return ec;
    const std::uint8_t* p = rbuf_.data() + rpos_;
    std::uint64_t len = b1 & 0x7F;
    std::size_t h = 2;
    if (len == 126) {
      len = static_cast<std::uint64_t>(p[2]) << 8 | p[3];
      h = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
      h = 10;
    }
    masked_ = (b1 & 0x80) != 0;
    if (masked_) std::memcpy(maskKey_, p + h, 4), h += 4;
    maskPos_ = 0;
    rpos_ += h;
    std::uint8_t opcode = b0 & 0x0F;
    if (opcode & 0x08) {
      // Control frames are short and arrive whole; a close ends the stream.
      if (len > 125) co_return asio::error::invalid_argument;
      if (auto ec = co_await fill(len)) co_return ec;
      std::vector<std::uint8_t> body(rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_),
                                     rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_ + len));
      rpos_ += len;
      if (masked_)
        for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= maskKey_[i & 3];
      if (opcode == 0x8) co_return asio::error::eof;
      if (opcode == 0x9) queuePong(body);
      co_return error_code{};
    }
    if (opcode != 0 && opcode != 1 && opcode != 2) co_return asio::error::invalid_argument;
    frameLeft_ = len;
    co_return error_code{};
  }

  // A pong leaves in front of the next data frame: the read side never writes itself.
  void queuePong(const std::vector<std::uint8_t>& body) {
    std::lock_guard lock(pongMu_);
    pendingControl_.push_back(0x8A);
    // The size fits in the low seven bits beside the mask flag, since readFrameHeader rejects
    // control bodies over 125 bytes.
    pendingControl_.push_back(static_cast<std::uint8_t>(0x80 | body.size()));
    std::uint8_t m[4] = {0, 0, 0, 0};
    pendingControl_.insert(pendingControl_.end(), m, m + 4);
    pendingControl_.insert(pendingControl_.end(), body.begin(), body.end());
  }

  ConnPtr inner_;
  WsOptions opts_;
  tls::AsyncEvent ready_;
  std::atomic<bool> readyFlag_ = false;
  bool failed_ = false;
  Error error_;
  std::mt19937 rng_;
  std::vector<std::uint8_t> rbuf_, wbuf_;
  std::size_t rpos_ = 0;
  std::uint64_t frameLeft_ = 0;
  bool masked_ = false;
  std::uint8_t maskKey_[4]{};
  std::size_t maskPos_ = 0;
  std::mutex pongMu_;
  std::vector<std::uint8_t> pendingControl_;
};

}  // namespace

std::string wsAcceptFor(const std::string& key) {
  // The fixed GUID comes from RFC 6455. The 20-byte SHA-1 digest becomes 28 base64 characters.
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::uint8_t md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  return base64(md, sizeof md);
}

std::string wsUpgradeRequest(const WsOptions& o, const std::string& key, const std::string& earlyData) {
  std::string path = o.path.empty() ? "/" : o.path;
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (!earlyData.empty() && o.earlyDataHeader.empty()) path += earlyData;
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: " + o.host + "\r\n";
  bool hasUa = false;
  for (const auto& [k, v] : o.headers) hasUa = hasUa || asciiIEquals(k, "User-Agent");
  r += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  if (!o.httpUpgrade) r += "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
  if (!earlyData.empty() && !o.earlyDataHeader.empty()) r += o.earlyDataHeader + ": " + earlyData + "\r\n";
  for (const auto& [k, v] : o.headers) {
    if (asciiIEquals(k, "Host")) continue;
    r += k + ": " + v + "\r\n";
  }
  if (!hasUa)
    r += "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/135.0.0.0 Safari/537.36\r\n";
  r += "\r\n";
  return r;
}

asio::awaitable<Result<ConnPtr>> wsConnect(ConnPtr inner, WsOptions options) {
  for (const auto& [k, v] : options.headers) {
    // A line break would end the header early and a colon would move the border between name and
    // value, so such entries fail before anything is sent.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      co_return failf("websocket: invalid header {}", k);
    }
  }
  if (options.path.find_first_of("\r\n ") != std::string::npos) co_return fail("websocket: invalid path");
  // Must be read before options is moved into the connection below.
  bool deferred = options.maxEarlyData > 0;
  auto conn = std::make_unique<WsConn>(std::move(inner), std::move(options));
  if (!deferred) {
    auto r = co_await conn->handshake({});
    if (!r) co_return std::unexpected(r.error());
    conn->markReady(true);
  }
  co_return ConnPtr(std::move(conn));
}

}  // namespace velmora::engine::vless
