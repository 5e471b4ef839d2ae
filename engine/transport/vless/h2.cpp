// The HTTP/2 session is nghttp2's; the connection drives it from its own reads and writes,
// with no task of its own: a read feeds the library what the server sent, a write hands it
// body bytes, and both then send whatever the library has queued (acks, window updates,
// data). Every library call holds mu_, which is never held across a wait.
#include "engine/transport/vless/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/write.hpp>

#include "engine/transport/tls/coro_conn.h"

namespace velmora::engine::vless {
namespace {

using tls::IoResult;
using tls::kTuple;

// Our receive window, for the connection and the stream: room for the response body so
// the server seldom waits for our window updates.
constexpr std::int32_t kOurWindow = 16 << 20;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kSendBatch = 64 * 1024;

nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

class H2Conn final : public tls::CoroConn {
 public:
  explicit H2Conn(ConnPtr inner)
      : inner_(std::move(inner)), writeLock_(inner_->get_executor(), 1), windowChanged_(inner_->get_executor(), 1) {}
  ~H2Conn() override {
    if (ng_) nghttp2_session_del(ng_);
  }

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override {
    windowChanged_.close();
    inner_->close();
  }
  void shutdownWrite() override { inner_->shutdownWrite(); }

  // Queues the preface, our settings and the request headers; the body follows as it is
  // written.
  Result<> start(const H2Options& o) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return fail("h2: out of memory");
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Conn::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Conn::onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Conn::onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Conn::onStreamClose);
    nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, &H2Conn::frameLength);
    int rv = nghttp2_session_client_new(&ng_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      ng_ = nullptr;
      return failf("h2: {}", nghttp2_strerror(rv));
    }
    // No push; a large window for the response body.
    const std::array<nghttp2_settings_entry, 2> settings{
        {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kOurWindow}}};
    rv = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    if (rv == 0) rv = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kOurWindow);
    if (rv != 0) return failf("h2: {}", nghttp2_strerror(rv));
    const std::string_view path = o.path.empty() ? std::string_view("/") : std::string_view(o.path);
    const std::array<nghttp2_nv, 4> headers{header(":method", "PUT"), header(":scheme", "https"), header(":path", path),
                                            header(":authority", o.host)};
    nghttp2_data_provider body{};
    body.read_callback = &H2Conn::readBody;
    stream_ = nghttp2_submit_request(ng_, nullptr, headers.data(), headers.size(), &body, nullptr);
    if (stream_ < 0) return failf("h2: {}", nghttp2_strerror(stream_));
    return {};
  }

  // Sends what the session has queued. One sender at a time keeps frames whole and in
  // the order the session made them.
  asio::awaitable<error_code> flush() {
    co_await writeLock_.async_send(error_code{}, kTuple);
    error_code ec;
    std::vector<std::uint8_t> out;
    for (;;) {
      out.clear();
      {
        std::lock_guard l(mu_);
        while (!failed_ && out.size() < kSendBatch) {
          const std::uint8_t* data = nullptr;
          const ssize_t n = nghttp2_session_mem_send(ng_, &data);
          if (n < 0) failed_ = true;
          if (n <= 0) break;
          out.insert(out.end(), data, data + n);
        }
        if (failed_) ec = asio::error::connection_reset;
      }
      if (ec || out.empty()) break;
      auto [wec, written] = co_await asio::async_write(*inner_, asio::buffer(out), kTuple);
      if (wec) {
        ec = wec;
        break;
      }
    }
    writeLock_.try_receive([](error_code) {});
    co_return ec;
  }

 protected:
  asio::awaitable<IoResult> doWrite(asio::const_buffer b) override {
    for (;;) {
      bool offered = false;
      {
        std::lock_guard l(mu_);
        if (failed_ || reset_) co_return IoResult{asio::error::connection_reset, 0};
        const auto room = std::min(nghttp2_session_get_remote_window_size(ng_),
                                   nghttp2_session_get_stream_remote_window_size(ng_, stream_));
        if (room > 0) {
          pending_ = b;
          taken_ = 0;
          nghttp2_session_resume_data(ng_, stream_);
          offered = true;
        }
      }
      if (offered) {
        const error_code ec = co_await flush();
        std::size_t n = 0;
        {
          std::lock_guard l(mu_);
          n = taken_;
          pending_ = {};
          taken_ = 0;
        }
        if (ec) co_return IoResult{ec, 0};
        if (n > 0) co_return IoResult{{}, n};
      }
      // The server's window is full: wait for a read to bring its WINDOW_UPDATE or SETTINGS.
      auto [ec] = co_await windowChanged_.async_receive(kTuple);
      if (ec) co_return IoResult{asio::error::connection_reset, 0};
    }
  }

  asio::awaitable<IoResult> doRead(asio::mutable_buffer b) override {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (refused_) co_return IoResult{asio::error::connection_refused, 0};
        if (dataPos_ < data_.size()) {
          const std::size_t n = std::min(b.size(), data_.size() - dataPos_);
          std::memcpy(b.data(), data_.data() + dataPos_, n);
          dataPos_ += n;
          if (dataPos_ == data_.size()) {
            data_.clear();
            dataPos_ = 0;
          }
          co_return IoResult{{}, n};
        }
        if (reset_ || failed_) co_return IoResult{asio::error::connection_reset, 0};
        if (ended_) co_return IoResult{asio::error::eof, 0};
      }
      auto [ec, n] = co_await inner_->async_read_some(asio::buffer(readBuffer_), kTuple);
      if (ec) {
        markFailed();
        co_return IoResult{ec, 0};
      }
      bool windowMoved = false, broken = false;
      {
        std::lock_guard l(mu_);
        broken = nghttp2_session_mem_recv(ng_, readBuffer_.data(), n) < 0;
        windowMoved = std::exchange(windowMoved_, false);
      }
      if (broken) {
        markFailed();
        co_return IoResult{asio::error::invalid_argument, 0};
      }
      if (windowMoved) windowChanged_.try_send(error_code{});
      if (auto fec = co_await flush()) {
        markFailed();
        co_return IoResult{fec, 0};
      }
      std::lock_guard l(mu_);
      // The session gave up on the connection (a protocol error it answered with GOAWAY).
      if (!ended_ && !nghttp2_session_want_read(ng_)) failed_ = true;
    }
  }

 private:
  static H2Conn& self(void* user) { return *static_cast<H2Conn*>(user); }

  void markFailed() {
    std::lock_guard l(mu_);
    failed_ = true;
    windowChanged_.close();
  }

  // The callbacks run inside mem_recv and mem_send, under mu_.
  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t*,
                          nghttp2_data_source*, void* user) {
    auto& c = self(user);
    const std::size_t left = c.pending_.size() - c.taken_;
    if (left == 0) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(left, length);
    std::memcpy(buf, static_cast<const std::uint8_t*>(c.pending_.data()) + c.taken_, n);
    c.taken_ += n;
    return static_cast<ssize_t>(n);
  }

  // DATA frames as large as the server takes, not the library's 16 KiB default.
  static ssize_t frameLength(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t connWindow,
                             std::int32_t streamWindow, std::uint32_t peerMaxFrame, void*) {
    return std::min(
        {static_cast<ssize_t>(connWindow), static_cast<ssize_t>(streamWindow), static_cast<ssize_t>(peerMaxFrame)});
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
                      const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void* user) {
    auto& c = self(user);
    if (frame->hd.stream_id != c.stream_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), nameLen);
    const std::string_view v(reinterpret_cast<const char*>(value), valueLen);
    // A status other than 200 is a refusal.
    if (n == ":status" && v != "200") c.refused_ = true;
    return 0;
  }

  static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                    void* user) {
    auto& c = self(user);
    if (id == c.stream_) c.data_.insert(c.data_.end(), data, data + length);
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_WINDOW_UPDATE:
      case NGHTTP2_SETTINGS: c.windowMoved_ = true; break;
      case NGHTTP2_GOAWAY: c.ended_ = true; break;
      case NGHTTP2_DATA:
      case NGHTTP2_HEADERS:
        if (frame->hd.stream_id == c.stream_ && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) c.ended_ = true;
        break;
      default: break;
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    auto& c = self(user);
    if (id != c.stream_) return 0;
    if (error != NGHTTP2_NO_ERROR)
      c.reset_ = true;
    else
      c.ended_ = true;
    c.windowMoved_ = true;  // a writer waiting for window learns the stream is gone
    return 0;
  }

  ConnPtr inner_;
  asio::experimental::concurrent_channel<void(error_code)> writeLock_;
  asio::experimental::concurrent_channel<void(error_code)> windowChanged_;
  std::array<std::uint8_t, kReadChunk> readBuffer_{};

  std::mutex mu_;
  nghttp2_session* ng_ = nullptr;
  std::int32_t stream_ = -1;
  asio::const_buffer pending_;  // the body bytes of the write in progress
  std::size_t taken_ = 0;       // how many of them the session has framed
  std::vector<std::uint8_t> data_;
  std::size_t dataPos_ = 0;
  bool windowMoved_ = false, refused_ = false, reset_ = false, ended_ = false, failed_ = false;
};

}  // namespace

asio::awaitable<Result<ConnPtr>> h2Connect(ConnPtr tlsStream, H2Options o) {
  auto conn = std::make_unique<H2Conn>(std::move(tlsStream));
  if (auto started = conn->start(o); !started) co_return std::unexpected(started.error());
  if (auto ec = co_await conn->flush()) co_return failf("h2: send request: {}", ec.message());
  co_return ConnPtr(std::move(conn));
}

}  // namespace velmora::engine::vless
