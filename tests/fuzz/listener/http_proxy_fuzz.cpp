// The HTTP proxy serving one client connection over loopback: the input is what the client
// sends before it half-closes. A tunnel stand-in answers every request it is handed with a
// short 200. The connection must be served to its end and closed within a few seconds of
// the client's end of stream, whatever the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/component/dialer/tcp_conn.h"
#include "engine/listener/http/http_proxy.h"

namespace {

using namespace velmora::engine;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class AnsweringTunnel final : public Tunnel {
 public:
  int handed = 0;
  void HandleTCPConn(ConnPtr conn, Metadata) override {
    ++handed;
    auto ex = conn->get_executor();
    asio::co_spawn(
        ex,
        [c = std::move(conn)]() mutable -> asio::awaitable<void> {
          std::string head;
          auto [ec, n] = co_await asio::async_read_until(*c, asio::dynamic_buffer(head, 65536), "\r\n\r\n", kTuple);
          (void)n;
          static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          if (!ec) co_await asio::async_write(*c, asio::buffer(kAnswer), kTuple);
          c->shutdownWrite();
          c->close();
        },
        asio::detached);
  }
  void HandleUDPPacket(UdpPacketPtr, Metadata) override {}
};

struct Fixture {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  AnsweringTunnel tunnel;
  inbound::AuthStore open;
  inbound::AuthStore guarded;
  Fixture() {
    guarded.Set(
        std::make_shared<inbound::MemoryAuthenticator>(std::unordered_map<std::string, std::string>{{"user", "pass"}}));
  }
};

}  // namespace

// A C++ function rather than the extern "C" entry itself: GCC gives the lambdas of an extern "C"
// function colliding symbol names.
static int fuzzOne(const std::uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture;
  if (size < 1) return 0;
  const bool withUsers = data[0] & 1;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  tcp::socket client(f->io);
  error_code ec;
  client.connect(f->acceptor.local_endpoint(), ec);
  tcp::socket server(f->io);
  if (!ec) f->acceptor.accept(server, ec);
  if (ec) {
    // Open descriptors run out only when served connections are never released.
    std::fprintf(stderr, "loopback connection failed: %s\n", ec.message().c_str());
    std::abort();
  }

  bool served = false;
  bool clientDone = false;
  std::vector<char> answer;
  asio::co_spawn(f->io,
                 http::HandleConn(std::make_unique<dialer::TcpConn>(std::move(server)), f->tunnel,
                                  withUsers ? f->guarded : f->open, inbound::Additions{}),
                 [&](std::exception_ptr e) {
                   if (e) std::abort();  // the handler lets an exception escape
                   served = true;
                 });
  asio::co_spawn(
      f->io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(input), kTuple);
        error_code ignored;
        client.shutdown(tcp::socket::shutdown_send, ignored);
        std::array<char, 16384> buf;
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kTuple);
          answer.insert(answer.end(), buf.data(), buf.data() + n);
          if (ec) break;
        }
        clientDone = true;
      },
      asio::detached);
  f->io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(served && clientDone) && std::chrono::steady_clock::now() < deadline) {
    f->io.run_for(std::chrono::milliseconds(50));
  }
  if (!(served && clientDone)) {
    std::fprintf(stderr, "connection not ended 5 s after the client's end of stream (served %d, closed %d)\n", served,
                 clientDone);
    std::abort();
  }
  // Reset rather than wait: tens of thousands of runs would use up the loopback ports.
  client.set_option(asio::socket_base::linger(true, 0), ec);
  client.close(ec);
  // Whatever the proxy wrote is HTTP: an answer of its own or the stand-in's.
  if (!answer.empty() && std::string(answer.begin(), answer.begin() + std::min<std::size_t>(5, answer.size())) !=
                             std::string("HTTP/").substr(0, std::min<std::size_t>(5, answer.size())))
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOne(data, size); }
