// The VLESS side of the test node: reads the request, answers, and relays to the
// destination, through Vision when the request asks for it.
#pragma once

#include "engine/transport/tls/reality_server.h"
#include "engine/transport/vision/vision.h"

namespace velmora::test {

// Lets the node's Vision stream sit on the protected stream it does not own.
class BorrowedConn final : public engine::Conn {
 public:
  // The reference is kept for the whole life of this object, so the ServerTlsConn has to be
  // destroyed after it.
  explicit BorrowedConn(ServerTlsConn& c) : c_(c) {}
  executor_type get_executor() override { return c_.get_executor(); }
  void close() override { c_.close(); }
  void shutdownWrite() override { c_.shutdownWrite(); }

 protected:
  void readSome(asio::mutable_buffer b, engine::IoHandler h) override { c_.async_read_some(b, std::move(h)); }
  void writeSome(asio::const_buffer b, engine::IoHandler h) override { c_.async_write_some(b, std::move(h)); }

 private:
  ServerTlsConn& c_;
};

// Atomic counters, so a test can read them from another thread than the one that runs the node.
struct NodeStats {
  std::atomic<int> visionStreams = 0, directBoth = 0;
};

// Runs both directions at once and returns when both loops have ended. I/O errors arrive as values
// and merely break a loop, so a failure in one direction does not cancel the other.
inline asio::awaitable<void> relay(engine::Conn& a, tcp::socket& b) {
  using namespace asio::experimental::awaitable_operators;
  auto up = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(32768);
    for (;;) {
      auto [ec, n] = co_await a.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto [we, wn] = co_await asio::async_write(b, asio::buffer(buf.data(), n), kTuple);
      if (we) break;
    }
    // Passes the client's end of stream on to the destination, whose own reads can then finish and
    // let `down` end.
    error_code ig;
    b.shutdown(tcp::socket::shutdown_send, ig);
  };
  auto down = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(32768);
    for (;;) {
      auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto [we, wn] = co_await asio::async_write(a, asio::buffer(buf.data(), n), kTuple);
      if (we) break;
    }
  };
  co_await (up() && down());
}

inline RealityTestServer::Handler vlessNode(engine::vision::Uuid user, std::shared_ptr<NodeStats> stats) {
  // The captures live in the closure and not in the coroutine frame, so the handler object must
  // outlive each coroutine it starts.
  return [user, stats](std::unique_ptr<ServerTlsConn> c) -> asio::awaitable<void> {
    // A failed or short read yields an empty buffer, which the size checks below turn into an
    // early return.
    auto readN = [&](std::size_t n) -> asio::awaitable<Bytes> {
      Bytes b(n);
      auto [ec, got] = co_await asio::async_read(*c, asio::buffer(b), kTuple);
      if (ec) b.clear();
      co_return b;
    };
    Bytes head = co_await readN(18);
    // 18 bytes: a zero version, the 16-byte id, and the length of the addons that follow.
    if (head.size() != 18 || head[0] != 0 || !std::equal(user.begin(), user.end(), head.begin() + 1)) co_return;
    Bytes addons = co_await readN(head[17]);
    // Two leading bytes plus the 16 characters of the flow name make 18; the second byte is not
    // compared.
    bool vision = addons.size() == 18 && addons[0] == 0x0A && std::string(addons.begin() + 2, addons.end()) == "xtls-rprx-vision";
    Bytes cmdPort = co_await readN(4);
    if (cmdPort.size() != 4 || cmdPort[0] != 1) co_return;
    // The port is big-endian: 0x01 0xbb gives 443.
    std::uint16_t port = static_cast<std::uint16_t>(cmdPort[1] << 8 | cmdPort[2]);
    Bytes addr;
    if (cmdPort[3] == 1) addr = co_await readN(4);
    else if (cmdPort[3] == 2) addr = co_await readN((co_await readN(1))[0]);
    else co_return;
    tcp::socket target(c->get_executor());
    auto [ec] = co_await target.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
    if (ec) co_return;
    error_code ig;
    target.set_option(tcp::no_delay(true), ig);
    Bytes resp = {0, 0};
    // Sent before the Vision wrapper exists, so these two bytes travel outside its framing.
    co_await asio::async_write(*c, asio::buffer(resp), kTuple);
    if (!vision) {
      co_await relay(*c, target);
      co_return;
    }
    ++*&stats->visionStreams;
    ServerTlsConn* raw = c.get();
    // The callbacks hold a bare pointer; `c` is a parameter and `v` a local, so the stream behind
    // the pointer is destroyed last.
    engine::vision::DirectSwitch sw{[raw] { raw->writeRaw = true; }, [raw] { raw->readRaw = true; }};
    auto v = engine::vision::makeConn(std::make_unique<BorrowedConn>(*c), user, sw, engine::vision::Role::Server);
    co_await relay(*v, target);
    auto st = engine::vision::stateOf(*v);
    if (st.wroteDirect && st.readDirect) ++stats->directBoth;
  };
}

}  // namespace velmora::test
