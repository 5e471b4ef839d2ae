// The VLESS side of the test node: reads the request, answers, and relays to the
// destination, through Vision when the request asks for it.
#pragma once

#include <algorithm>
#include <cstring>
#include <tuple>

#include <boost/asio/connect.hpp>

#include "tools/nodes/target_log.h"
#include "tools/nodes/tls/reality_server.h"
#include "engine/transport/vision/vision.h"

namespace velmora::test {

// Lets the node's Vision stream sit on the protected stream it does not own. The bytes
// read past the request header come first; the response header goes out with the first
// write (one record, as the client reads them). After that, operations pass straight on.
class BorrowedConn final : public engine::tls::CoroConn {
 public:
  explicit BorrowedConn(ServerTlsConn& c, Bytes readAhead = {}, Bytes writeAhead = {})
      : c_(c), readAhead_(std::move(readAhead)), writeAhead_(std::move(writeAhead)) {}
  executor_type get_executor() override { return c_.get_executor(); }
  void close() override { c_.close(); }
  void shutdownWrite() override { c_.shutdownWrite(); }

 protected:
  Conn* readPassThrough() override { return readAhead_.empty() ? &c_ : nullptr; }
  Conn* writePassThrough() override { return writeAhead_.empty() ? &c_ : nullptr; }
  asio::awaitable<engine::tls::IoResult> doRead(asio::mutable_buffer b) override {
    std::size_t n = std::min(b.size(), readAhead_.size());
    std::memcpy(b.data(), readAhead_.data(), n);
    readAhead_.erase(readAhead_.begin(), readAhead_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return engine::tls::IoResult{{}, n};
  }
  asio::awaitable<engine::tls::IoResult> doWrite(asio::const_buffer b) override {
    std::size_t n = std::min<std::size_t>(b.size(), 16384 - writeAhead_.size());
    Bytes out = std::move(writeAhead_);
    writeAhead_.clear();
    out.insert(out.end(), static_cast<const std::uint8_t*>(b.data()), static_cast<const std::uint8_t*>(b.data()) + n);
    auto [ec, w] = co_await asio::async_write(c_, asio::buffer(out), kTuple);
    co_return engine::tls::IoResult{ec, ec ? 0 : n};
  }

 private:
  ServerTlsConn& c_;
  Bytes readAhead_, writeAhead_;
};

struct NodeStats {
  std::atomic<int> visionStreams = 0, directBoth = 0, xudpStreams = 0, datagrams = 0;
  TargetLog targets;  // streams by destination as the clients named it
};

inline const Bytes kVlessOk = {0, 0};
inline const Bytes kKeepHead = {0, 12, 0, 0, 2, 1, 2};

// XUDP on the node: datagrams to loopback ports named in New/Keep frames, replies back in
// Keep frames that carry the sender's address.
inline asio::awaitable<void> xudpSession(engine::Conn& s, std::shared_ptr<NodeStats> stats) {
  using namespace asio::experimental::awaitable_operators;
  udp::socket sock(s.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto up = [&]() -> asio::awaitable<void> {
    for (;;) {
      Bytes len(2);
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(len), kTuple);
      if (ec) break;
      Bytes meta(static_cast<std::size_t>(len[0] << 8 | len[1]));
      auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(meta), kTuple);
      if (ec2 || meta.size() < 4 + 1 + 2 + 1 + 4 || meta[4] != 2 || meta[7] != 1) break;
      std::uint16_t port = static_cast<std::uint16_t>(meta[5] << 8 | meta[6]);
      auto [ec3, n3] = co_await asio::async_read(s, asio::buffer(len), kTuple);
      Bytes data(static_cast<std::size_t>(len[0] << 8 | len[1]));
      auto [ec4, n4] = co_await asio::async_read(s, asio::buffer(data), kTuple);
      if (ec3 || ec4) break;
      ++stats->datagrams;
      co_await sock.async_send_to(asio::buffer(data), udp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    }
    error_code ig;
    sock.close(ig);
  };
  auto down = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec) break;
      auto ip = from.address().to_v4().to_bytes();
      // Keep, session 0, with data: UDP from the sender's IPv4 address and port.
      Bytes f(kKeepHead.begin(), kKeepHead.end());
      f.push_back(static_cast<std::uint8_t>(from.port() >> 8));
      f.push_back(static_cast<std::uint8_t>(from.port()));
      f.push_back(1);
      f.insert(f.end(), ip.begin(), ip.end());
      f.push_back(static_cast<std::uint8_t>(n >> 8));
      f.push_back(static_cast<std::uint8_t>(n));
      f.insert(f.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      auto [we, wn] = co_await asio::async_write(s, asio::buffer(f), kTuple);
      if (we) break;
    }
  };
  co_await (up() || down());
}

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

// Connects to the destination the request names (resolving host names) when
// `anyTarget`; otherwise every stream goes to that port on 127.0.0.1. `log` records the
// destinations as the requests named them.
inline asio::awaitable<error_code> connectTarget(tcp::socket& target, std::uint8_t type, const Bytes& addr,
                                                 std::uint16_t port, bool anyTarget, TargetLog* log) {
  std::string host;
  if (type == 1 && addr.size() == 4) {
    host = asio::ip::address_v4({addr[0], addr[1], addr[2], addr[3]}).to_string();
  } else if (type == 3 && addr.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    host = asio::ip::address_v6(b).to_string();
  } else {
    host.assign(addr.begin(), addr.end());
  }
  error_code ec;
  if (!anyTarget) {
    std::tie(ec) = co_await target.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  } else {
    tcp::resolver resolver(target.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    if (rec) co_return rec;
    tcp::endpoint ep;
    std::tie(ec, ep) = co_await asio::async_connect(target, results, kTuple);
  }
  if (!ec && log) log->add(host + ":" + std::to_string(port));
  co_return ec;
}

inline RealityTestServer::Handler vlessNode(engine::vision::Uuid user, std::shared_ptr<NodeStats> stats,
                                            bool anyTarget = false) {
  return [user, stats, anyTarget](std::unique_ptr<ServerTlsConn> c) -> asio::awaitable<void> {
    // The request header arrives whole in the client's first record as a rule: it is
    // parsed from what was read, reading more only while it is incomplete.
    Bytes got;
    std::size_t at = 0;
    auto need = [&](std::size_t n) -> asio::awaitable<bool> {
      while (got.size() - at < n) {
        const std::size_t had = got.size();
        got.resize(had + 16384);
        auto [ec, k] = co_await c->async_read_some(asio::buffer(got.data() + had, 16384), kTuple);
        got.resize(had + k);
        if (ec) co_return false;
      }
      co_return true;
    };
    auto take = [&](std::size_t n) {
      Bytes b(got.begin() + static_cast<std::ptrdiff_t>(at), got.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      return b;
    };
    if (!co_await need(18)) co_return;
    Bytes head = take(18);
    if (head[0] != 0 || !std::equal(user.begin(), user.end(), head.begin() + 1)) co_return;
    if (!co_await need(static_cast<std::size_t>(head[17]) + 1)) co_return;
    Bytes addons = take(head[17]);
    bool vision =
        addons.size() == 18 && addons[0] == 0x0A && std::string(addons.begin() + 2, addons.end()) == "xtls-rprx-vision";
    const std::uint8_t cmd = take(1)[0];
    auto rest = [&] { return Bytes(got.begin() + static_cast<std::ptrdiff_t>(at), got.end()); };
    if (cmd == 3) {
      engine::ConnPtr s = std::make_unique<BorrowedConn>(*c, rest(), kVlessOk);
      if (vision) s = engine::vision::makeConn(std::move(s), user, {}, engine::vision::Role::Server);
      ++stats->xudpStreams;
      co_await xudpSession(*s, stats);
      co_return;
    }
    if (cmd != 1 || !co_await need(3)) co_return;
    Bytes portType = take(3);
    std::uint16_t port = static_cast<std::uint16_t>(portType[0] << 8 | portType[1]);
    std::size_t addrLen = 0;
    if (portType[2] == 1) {
      addrLen = 4;
    } else if (portType[2] == 2) {
      if (!co_await need(1)) co_return;
      addrLen = take(1)[0];
    } else if (portType[2] == 3) {
      addrLen = 16;
    } else {
      co_return;
    }
    if (!co_await need(addrLen)) co_return;
    Bytes addr = take(addrLen);
    tcp::socket target(c->get_executor());
    if (co_await connectTarget(target, portType[2], addr, port, anyTarget, &stats->targets)) co_return;
    error_code ig;
    target.set_option(tcp::no_delay(true), ig);
    if (!vision) {
      BorrowedConn plain(*c, rest(), kVlessOk);
      co_await relay(plain, target);
      co_return;
    }
    ++*&stats->visionStreams;
    ServerTlsConn* raw = c.get();
    engine::vision::DirectSwitch sw{[raw] { raw->writeRaw = true; }, [raw] { raw->readRaw = true; }};
    auto v = engine::vision::makeConn(std::make_unique<BorrowedConn>(*c, rest(), kVlessOk), user, sw,
                                      engine::vision::Role::Server);
    co_await relay(*v, target);
    auto st = engine::vision::stateOf(*v);
    if (st.wroteDirect && st.readDirect) ++stats->directBoth;
  };
}

}  // namespace velmora::test
