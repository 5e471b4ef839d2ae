#include "engine/transport/vless/http_obfs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>

#include <boost/asio/write.hpp>
#include <openssl/rand.h>

#include "engine/transport/tls/coro_conn.h"

namespace velmora::engine::vless {
namespace {

using tls::IoResult;
using tls::kTuple;

constexpr std::size_t kMaxResponseHead = 16 * 1024;

std::size_t pick(std::size_t n) {
  std::uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return n == 0 ? 0 : r % n;
}

bool iequal(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

class HttpObfsConn final : public tls::CoroConn {
 public:
  HttpObfsConn(ConnPtr inner, HttpObfsOptions o)
      : inner_(std::move(inner)), head_(httpObfsRequest(o)), sent_(inner_->get_executor()) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }

 protected:
  Conn* readPassThrough() override { return responseDone_ && buf_.empty() ? inner_.get() : nullptr; }
  Conn* writePassThrough() override { return headSent_ ? inner_.get() : nullptr; }

  asio::awaitable<IoResult> doWrite(asio::const_buffer b) override {
    if (!headSent_) {
      std::string first = head_;
      first.append(static_cast<const char*>(b.data()), b.size());
      auto [ec, n] = co_await asio::async_write(*inner_, asio::buffer(first), kTuple);
      headSent_ = true;
      sent_.set();
      co_return IoResult{ec, ec ? 0 : b.size()};
    }
    auto [ec, n] = co_await inner_->async_write_some(b, kTuple);
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> doRead(asio::mutable_buffer b) override {
    if (!responseDone_) {
      // The server answers only after our request went out.
      if (!headSent_) co_await sent_.wait();
      for (;;) {
        std::string_view sv(buf_.data(), buf_.size());
        auto end = sv.find("\r\n\r\n");
        if (end != std::string_view::npos) {
          if (sv.substr(0, 5) != "HTTP/") co_return IoResult{asio::error::invalid_argument, 0};
          buf_.erase(0, end + 4);
          responseDone_ = true;
          break;
        }
        if (buf_.size() > kMaxResponseHead) co_return IoResult{asio::error::message_size, 0};
        char tmp[4096];
        auto [ec, n] = co_await inner_->async_read_some(asio::buffer(tmp), kTuple);
        if (ec) co_return IoResult{ec, 0};
        buf_.append(tmp, n);
      }
    }
    if (!buf_.empty()) {
      std::size_t n = std::min(b.size(), buf_.size());
      std::memcpy(b.data(), buf_.data(), n);
      buf_.erase(0, n);
      co_return IoResult{{}, n};
    }
    auto [ec, n] = co_await inner_->async_read_some(b, kTuple);
    co_return IoResult{ec, n};
  }

 private:
  ConnPtr inner_;
  std::string head_;
  std::atomic<bool> headSent_ = false;
  tls::AsyncEvent sent_;
  bool responseDone_ = false;
  std::string buf_;
};

}  // namespace

std::string httpObfsRequest(const HttpObfsOptions& o) {
  std::string path = o.paths.empty() ? "/" : o.paths[pick(o.paths.size())];
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string r = (o.method.empty() ? "GET" : o.method) + " " + path + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [k, values] : o.headers) {
    if (values.empty()) continue;
    host = host || iequal(k, "host");
    r += k + ": " + values[pick(values.size())] + "\r\n";
  }
  if (!host) r = r.substr(0, r.find("\r\n") + 2) + "Host: " + o.host + "\r\n" + r.substr(r.find("\r\n") + 2);
  return r + "\r\n";
}

ConnPtr makeHttpObfsConn(ConnPtr inner, HttpObfsOptions options) {
  return std::make_unique<HttpObfsConn>(std::move(inner), std::move(options));
}

}  // namespace velmora::engine::vless
