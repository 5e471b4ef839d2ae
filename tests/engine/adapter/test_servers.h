// Local fixtures for delay tests: a Conn over a plain socket, an adapter that dials the
// destination directly, and small HTTP(S) servers on the loopback interface whose answers
// and timing a test controls.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/constant/adapter.h"

namespace velmora::engine::testing {

using tcp = asio::ip::tcp;
// Awaiting with this token yields the error code as the first tuple element instead of throwing,
// so the loops below can end a task with a plain co_return when a peer goes away.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// With `honourCancel` false the stream hides its handlers' cancellation slots, as a
// layered stream without per-operation cancellation would.
class SocketConn final : public Conn {
 public:
  SocketConn(tcp::socket socket, bool honourCancel) : socket_(std::move(socket)), honourCancel_(honourCancel) {}
  executor_type get_executor() override { return socket_.get_executor(); }
  void close() override {
    // The error_code overload keeps close from throwing. Pending reads and writes then complete
    // with an error, which is what ends them when cancellation is hidden.
    error_code ec;
    socket_.close(ec);
  }
  asio::ip::tcp::socket* plainSocket() override { return &socket_; }

 protected:
  void readSome(asio::mutable_buffer b, IoHandler h) override {
    if (honourCancel_) return socket_.async_read_some(b, std::move(h));
    // The lambda has no associated cancellation slot of its own, so a signal emitted by the caller
    // does not reach the socket operation. It is mutable because the handler is moved out when it
    // is called.
    socket_.async_read_some(b, [h = std::move(h)](error_code ec, std::size_t n) mutable { std::move(h)(ec, n); });
  }
  void writeSome(asio::const_buffer b, IoHandler h) override {
    if (honourCancel_) return socket_.async_write_some(b, std::move(h));
    socket_.async_write_some(b, [h = std::move(h)](error_code ec, std::size_t n) mutable { std::move(h)(ec, n); });
  }

 private:
  tcp::socket socket_;
  bool honourCancel_;
};

// Dials the metadata's destination itself ("localhost" is 127.0.0.1).
class DirectTestAdapter final : public ProxyAdapter {
 public:
  explicit DirectTestAdapter(std::string name = "test") : name_(std::move(name)) {}

  std::chrono::milliseconds dialDelay{0};
  bool honourCancel = true;
  std::atomic<int> dials{0};

  const std::string& Name() const override { return name_; }
  AdapterType Type() const override { return AdapterType::Direct; }
  std::string Addr() const override { return {}; }

  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& m) override {
    // Counted before the delay and the host check, so dials that are refused or still waiting
    // count too.
    ++dials;
    auto ex = co_await asio::this_coro::executor;
    if (dialDelay.count() > 0) {
      asio::steady_timer t(ex, dialDelay);
      co_await t.async_wait(kTuple);
    }
    asio::ip::address ip = m.DstIP;
    // A host name takes precedence over DstIP. No lookup is made: a name other than localhost
    // fails, after any dialDelay has passed.
    if (!m.Host.empty()) {
      if (m.Host != "localhost") co_return failf("test adapter cannot resolve {}", m.Host);
      ip = asio::ip::address_v4::loopback();
    }
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect({ip, m.DstPort}, kTuple);
    if (ec) co_return failf("connect {}: {}", m.RemoteAddress(), ec.message());
    co_return std::make_unique<SocketConn>(std::move(socket), honourCancel);
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata&) override { co_return fail("no udp"); }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  engine::ProxyInfo ProxyInfo() const override {
    engine::ProxyInfo info;
    info.TFO = true;
    info.Interface = "eth9";
    info.RoutingMark = 7;
    info.ProviderName = "prov";
    return info;
  }
  std::shared_ptr<Proxy> Unwrap(const Metadata&, bool) override { return nullptr; }
  // The name in this JSON is fixed and does not follow name_, so a caller that needs the adapter's
  // name must take it from Name().
  std::string MarshalJSON() const override { return R"({"type":"Direct","id":"test-id","name":"overwritten"})"; }
  Result<> Close() override { return {}; }

 private:
  std::string name_;
};

struct ServerBehaviour {
  unsigned status = 204;
  std::string extraHeaders;  // whole lines, each ending in "\r\n"
  std::chrono::milliseconds firstResponseDelay{0};
  bool closeAfterFirst = false;
  bool silent = false;  // reads requests and never answers
};

// Answers every request with an empty HEAD-style response that still announces a body
// length, so a client that waits for a body after HEAD hangs.
class TestHttpServer {
 public:
  // Port 0 lets the kernel pick a free port, which port() reads back. The accept loop is only
  // queued here and advances while io runs. It and the sessions use this object's members and the
  // borrowed TLS context, so the server and the context must outlive that work.
  TestHttpServer(asio::io_context& io, ServerBehaviour behaviour, asio::ssl::context* tls = nullptr)
      : acceptor_(io, {asio::ip::address_v4::loopback(), 0}), behaviour_(std::move(behaviour)), tls_(tls) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  ~TestHttpServer() {
    error_code ec;
    acceptor_.close(ec);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requestLines() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      ++connections_;
      auto ex = socket.get_executor();
      if (tls_) {
        asio::co_spawn(ex, tlsSession(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(ex, session(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> tlsSession(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await session(stream);
  }

  // Takes ownership of the socket for the whole session. The explicit template argument selects
  // the overload that takes a reference rather than this one again.
  asio::awaitable<void> session(tcp::socket socket) { co_await session<tcp::socket>(socket); }

  template <class Stream>
  asio::awaitable<void> session(Stream& stream) {
    asio::streambuf buffer;
    bool first = true;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(stream, buffer, "\r\n\r\n", kTuple);
      if (ec) co_return;
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      // The read may have brought in more than one request. Only the n bytes up to and including
      // the blank line are dropped, so a second request that arrived in the same segment is found
      // in the buffer on the next pass.
      buffer.consume(n);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      // The request line is already recorded, so a test can see the request even though no answer
      // is sent. The connection stays open until a read fails.
      if (behaviour_.silent) continue;
      // The flag belongs to the connection, not the server: with a 100 ms delay, two requests on
      // one connection wait 100 ms and then nothing, while two connections wait 100 ms each.
      if (first && behaviour_.firstResponseDelay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, behaviour_.firstResponseDelay);
        co_await t.async_wait(kTuple);
      }
      std::string response = "HTTP/1.1 " + std::to_string(behaviour_.status) + " Test\r\nContent-Length: 12\r\n" +
                             behaviour_.extraHeaders + (behaviour_.closeAfterFirst ? "Connection: close\r\n" : "") +
                             "\r\n";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(response), kTuple);
      if (wec || behaviour_.closeAfterFirst) co_return;
      first = false;
    }
  }

  tcp::acceptor acceptor_;
  ServerBehaviour behaviour_;
  asio::ssl::context* tls_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<int> connections_{0};
};

// Runs `work` on `io` until it finishes; the servers' tasks go on in later runs.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
    // The accept loops keep io supplied with work, so without this stop run() would not return
    // once the work is done.
    io.stop();
  });
  // A previous call left io stopped, and run() on a stopped context returns at once without
  // running handlers.
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace velmora::engine::testing
