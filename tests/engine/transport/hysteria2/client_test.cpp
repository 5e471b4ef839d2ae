#include "engine/transport/hysteria2/client.h"

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "engine/common/asio.h"
#include "engine/constant/certificates.h"
#include "engine/constant/metadata.h"
#include "engine/transport/hysteria2/adapter.h"
#include "engine/transport/quic/aes_gcm.h"
#include "tools/nodes/hysteria2/test_server.h"
#include "engine/component/dialer/tcp_conn.h"
#include "engine/tunnel/relay.h"
#include "engine/tunnel/statistic/manager.h"
#include "engine/tunnel/statistic/tracker.h"

namespace velmora::engine::hysteria2 {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using test::hysteria2::ServerOptions;
using test::hysteria2::TestServer;

// A TCP echo target and a UDP echo target on loopback.
class Targets {
 public:
  explicit Targets(asio::io_context& io)
      : acceptor_(io, {asio::ip::address_v4::loopback(), 0}), udp_(io, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io, accept(), asio::detached);
    asio::co_spawn(io, udpEcho(), asio::detached);
  }
  std::uint16_t tcpPort() const { return acceptor_.local_endpoint().port(); }
  std::uint16_t udpPort() const { return udp_.local_endpoint().port(); }
  void close() {
    error_code ec;
    acceptor_.close(ec);
    udp_.close(ec);
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      error_code ec;
      auto sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), echo(std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket sock) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      error_code ec;
      auto n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }
  asio::awaitable<void> udpEcho() {
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      error_code ec;
      auto n = co_await udp_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      udp_.send_to(asio::buffer(buf.data(), n), from, 0, ec);
    }
  }
  tcp::acceptor acceptor_;
  udp::socket udp_;
};

std::uint8_t patternAt(std::size_t i) { return static_cast<std::uint8_t>((i * 7919) >> 3); }

// Writes `total` bytes (in `chunk`-sized writes, `gap` apart) and half-closes, while
// reading the echo back and checking every byte. Returns the bytes that came back intact.
asio::awaitable<std::size_t> echoTransfer(Conn& conn, std::size_t total, std::size_t chunk = 64 * 1024,
                                          std::chrono::milliseconds gap = 0ms) {
  auto writer = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(chunk);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (std::size_t off = 0; off < total;) {
      const std::size_t n = std::min(chunk, total - off);
      for (std::size_t i = 0; i < n; ++i) buf[i] = patternAt(off + i);
      co_await asio::async_write(conn, asio::buffer(buf.data(), n), asio::use_awaitable);
      off += n;
      if (gap.count() > 0) {
        pause.expires_after(gap);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    conn.shutdownWrite();
  };
  auto reader = [&]() -> asio::awaitable<std::size_t> {
    std::vector<std::uint8_t> buf(50 * 1000);
    std::size_t got = 0;
    for (;;) {
      error_code ec;
      auto n = co_await conn.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      for (std::size_t i = 0; i < n; ++i)
        if (buf[i] != patternAt(got + i)) co_return got + i;
      got += n;
      if (ec) break;
    }
    co_return got;
  };
  co_return co_await (writer() && reader());
}

class Hysteria2Client : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HY2_DEBUG")) log::setLevel(log::Level::Debug);
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    targets_ = std::make_unique<Targets>(io_);
  }
  void TearDown() override {
    asio::post(io_, [this] { targets_->close(); });
    work_.reset();
    std::this_thread::sleep_for(50ms);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = 30s) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test operation timed out");
    return f.get();
  }

  ClientOptions optionsFor(TestServer& server) {
    ClientOptions o;
    o.server = "127.0.0.1";
    o.port = server.ports().front();
    o.password = "secret";
    o.serverName = "localhost";
    o.fingerprint = server.certificateSha256();
    o.handshakeTimeout = 3s;
    return o;
  }

  // optionsFor(server), hopping over all of its ports every `min` to `max`.
  ClientOptions hoppingOptionsFor(TestServer& server, std::chrono::milliseconds min, std::chrono::milliseconds max) {
    auto o = optionsFor(server);
    o.port = 0;
    for (auto p : server.ports()) o.hopPorts.push_back({p, p});
    o.hopIntervalMin = min;
    o.hopIntervalMax = max;
    return o;
  }

  std::shared_ptr<Client> client(ClientOptions o) {
    auto c = Client::create(std::move(o));
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }

  std::string echoAddress() const { return "127.0.0.1:" + std::to_string(targets_->tcpPort()); }

  asio::awaitable<Result<std::string>> echoOnce(std::shared_ptr<Client> c, std::string text) {
    auto conn = co_await c->dialTcp(echoAddress());
    if (!conn) co_return std::unexpected(conn.error());
    co_await asio::async_write(**conn, asio::buffer(text), asio::use_awaitable);
    std::string back(text.size(), '\0');
    co_await asio::async_read(**conn, asio::buffer(back), asio::use_awaitable);
    co_return back;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Targets> targets_;
};

TEST_F(Hysteria2Client, AuthenticatesAndCarriesStreams) {
  TestServer server({});
  auto o = optionsFor(server);
  o.downBytesPerSecond = 12'500'000;
  auto c = client(o);
  auto auth = run(c->connect());
  ASSERT_TRUE(auth) << auth.error().message();
  EXPECT_TRUE(auth->udpEnabled);
  EXPECT_EQ(server.stats().maxSeenClientRx.load(), 12'500'000u) << "declared download rate";

  // Several streams at once share the one connection.
  auto many = [&]() -> asio::awaitable<bool> {
    auto a = echoOnce(c, "first");
    auto b = echoOnce(c, std::string(100000, 'b'));
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    co_return ra&&* ra == "first" && rb&&* rb == std::string(100000, 'b');
  };
  EXPECT_TRUE(run(many()));
  EXPECT_EQ(c->connectionCount(), 1u);
  EXPECT_EQ(server.stats().connections.load(), 1);
  EXPECT_EQ(server.stats().streams.load(), 2);

  auto refused = run(c->dialTcp("127.0.0.1:1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("hysteria2: remote error: connect:", 0), 0u) << refused.error().message();
}

TEST_F(Hysteria2Client, RefusesWrongPasswordAndWrongCertificate) {
  TestServer server({});
  auto o = optionsFor(server);
  o.password = "guess";
  auto r = run(client(o)->dialTcp(echoAddress()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "authentication failed, status code: 404");
  EXPECT_EQ(server.stats().authRefused.load(), 1);
  EXPECT_EQ(server.stats().streams.load(), 0);

  o = optionsFor(server);
  o.fingerprint = std::string(64, 'a');
  r = run(client(o)->dialTcp(echoAddress()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("tls handshake failed", 0), 0u) << r.error().message();

  o = optionsFor(server);
  o.fingerprint.clear();  // a self-signed certificate is not trusted by the system store
  r = run(client(o)->dialTcp(echoAddress()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("tls handshake failed", 0), 0u) << r.error().message();

  o.skipCertVerify = true;
  EXPECT_TRUE(run(echoOnce(client(o), "trusted anyway")));

  // With the server's certificate among the engine's trusted ones, the name decides.
  ASSERT_TRUE(addExtraCertificate(server.certificatePem()));
  struct Case {
    const char* sni;
    const char* verifyName;
    bool ok;
  };
  for (const Case& c :
       {Case{"localhost", "", true}, Case{"other.example", "", false}, Case{"other.example", "localhost", true}}) {
    o = optionsFor(server);
    o.fingerprint.clear();
    o.serverName = c.sni;
    o.verifyName = c.verifyName;
    auto echoed = run(echoOnce(client(o), "named"));
    EXPECT_EQ(echoed.has_value(), c.ok) << c.sni << " / " << c.verifyName;
  }
  resetExtraCertificates();
}

TEST_F(Hysteria2Client, StreamLargerThanFlowControlWindows) {
  ServerOptions so;
  so.streamWindow = 128 * 1024;
  so.connectionWindow = 256 * 1024;
  TestServer server(so);
  auto o = optionsFor(server);
  o.initialStreamReceiveWindow = o.maxStreamReceiveWindow = 64 * 1024;
  o.initialConnectionReceiveWindow = o.maxConnectionReceiveWindow = 192 * 1024;
  auto c = client(o);
  auto op = [&]() -> asio::awaitable<std::size_t> {
    auto conn = co_await c->dialTcp(echoAddress());
    if (!conn) co_return 0;
    co_return co_await echoTransfer(**conn, 24 * 1024 * 1024);
  };
  EXPECT_EQ(run(op(), 120s), 24u * 1024 * 1024);

  // Streams read only after they ended on the wire give their bytes back to the
  // connection's window as they are read, not when they are closed: forty of them, all
  // kept open, move far more than one window.
  auto lateReads = [&]() -> asio::awaitable<int> {
    const std::string payload(48 * 1024, 'l');
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::vector<ConnPtr> open;
    for (int i = 0; i < 40; ++i) {
      auto dialed = co_await c->dialTcp(echoAddress());
      if (!dialed) co_return i;
      open.push_back(std::move(*dialed));
      Conn& conn = *open.back();
      co_await asio::async_write(conn, asio::buffer(payload), asio::use_awaitable);
      conn.shutdownWrite();
      pause.expires_after(30ms);
      co_await pause.async_wait(asio::use_awaitable);
      std::string back(payload.size() + 1, '\0');
      error_code ec;
      const std::size_t n =
          co_await asio::async_read(conn, asio::buffer(back), asio::redirect_error(asio::use_awaitable, ec));
      if (ec != asio::error::eof || n != payload.size()) co_return i;
    }
    co_return 40;
  };
  EXPECT_EQ(run(lateReads(), 60s), 40);
}

// The server changes the 1-RTT keys every 40 ms while 24 MiB go up and come back: the
// client follows each update in both directions without losing the stream, with each
// cipher a server may pick. The AES-GCM ones run on our own code where the processor
// allows, and once more with it turned off, as on processors without it: on GnuTLS, like
// the others.
struct KeyUpdateCase {
  const char* cipher;
  bool ownAesGcm;
};

void PrintTo(const KeyUpdateCase& c, std::ostream* os) { *os << c.cipher << (c.ownAesGcm ? "" : " on GnuTLS"); }

class Hysteria2KeyUpdates : public Hysteria2Client, public ::testing::WithParamInterface<KeyUpdateCase> {
 protected:
  void TearDown() override {
    velmora::engine::quic::AesGcm::setEnabled(true);
    Hysteria2Client::TearDown();
  }
};

TEST_P(Hysteria2KeyUpdates, DuringABulkTransfer) {
  velmora::engine::quic::AesGcm::setEnabled(GetParam().ownAesGcm);
  ServerOptions so;
  so.keyUpdateInterval = 40ms;
  so.cipher = GetParam().cipher;
  TestServer server(so);
  auto c = client(optionsFor(server));
  auto op = [&]() -> asio::awaitable<std::size_t> {
    auto conn = co_await c->dialTcp(echoAddress());
    if (!conn) co_return 0;
    co_return co_await echoTransfer(**conn, 24 * 1024 * 1024, 256 * 1024, 5ms);
  };
  EXPECT_EQ(run(op(), 120s), 24u * 1024 * 1024);
  EXPECT_GE(server.stats().keyUpdates.load(), 4);
  EXPECT_EQ(c->connectionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, Hysteria2KeyUpdates,
                         ::testing::Values(KeyUpdateCase{"AES-128-GCM", true}, KeyUpdateCase{"AES-256-GCM", true},
                                           KeyUpdateCase{"CHACHA20-POLY1305", true},
                                           KeyUpdateCase{"AES-128-GCM", false}, KeyUpdateCase{"AES-256-GCM", false}),
                         [](const auto& info) {
                           std::string name = info.param.cipher;
                           std::erase(name, '-');
                           return info.param.ownAesGcm ? name : name + "OnGnuTls";
                         });

// A connection opened from a single-threaded event loop runs on that loop, and streams
// read and written there and from the engine's other threads at the same time all arrive
// intact; opened from elsewhere it runs on a strand and serves the loop's streams too.
// Streams dialled from a loop of one thread and from a pool of several share the one
// connection, whose thread is neither of theirs; each is read and written from its own.
TEST_F(Hysteria2Client, OneConnectionServesStreamsFromEveryThread) {
  asio::io_context loop(1);
  auto guard = asio::make_work_guard(loop);
  std::thread loopThread([&] { loop.run(); });
  TestServer server({});
  auto c = client(optionsFor(server));
  constexpr std::size_t kBytes = 6 * 1024 * 1024;
  // One stream's echo, and the executor its connection runs on.
  auto transfer = [&](asio::any_io_executor& where) -> asio::awaitable<std::size_t> {
    auto conn = co_await c->dialTcp(echoAddress());
    if (!conn) co_return 0;
    where = (*conn)->get_executor();
    co_return co_await echoTransfer(**conn, kBytes, 48 * 1024);
  };
  std::array<asio::any_io_executor, 4> where;
  auto a = asio::co_spawn(loop, transfer(where[0]), asio::use_future);
  auto a2 = asio::co_spawn(loop, transfer(where[1]), asio::use_future);
  auto b = asio::co_spawn(io_, transfer(where[2]), asio::use_future);
  auto b2 = asio::co_spawn(io_, transfer(where[3]), asio::use_future);
  for (auto* f : {&a, &a2, &b, &b2}) {
    ASSERT_EQ(f->wait_for(60s), std::future_status::ready);
    EXPECT_EQ(f->get(), kBytes);
  }
  for (const auto& ex : where) {
    EXPECT_TRUE(ex == where[0]) << "one connection, one thread";
    EXPECT_FALSE(ex == asio::any_io_executor(loop.get_executor()));
    EXPECT_FALSE(ex == asio::any_io_executor(io_.get_executor()));
  }
  EXPECT_EQ(c->connectionCount(), 1u);
  EXPECT_EQ(server.stats().streams.load(), 4);
  c->close();
  guard.reset();
  loopThread.join();
}

// 3000 bytes echoed through a fresh stream of `client`.
asio::awaitable<bool> shortEchoThrough(std::shared_ptr<Client> client, std::string address) {
  auto conn = co_await client->dialTcp(address);
  if (!conn) co_return false;
  const std::string text(3000, 'w');
  co_await asio::async_write(**conn, asio::buffer(text), asio::use_awaitable);
  std::string back(text.size(), '\0');
  co_await asio::async_read(**conn, asio::buffer(back), asio::use_awaitable);
  co_return back == text;
}

// Short streams dialled from two loops at once, in waves, while the connection hops
// between three ports: every echo comes back whole over the one connection.
TEST_F(Hysteria2Client, ShortStreamsFromTwoLoopsAcrossHops) {
  ServerOptions so;
  so.portCount = 3;
  TestServer server(so);
  auto c = client(hoppingOptionsFor(server, 50ms, 80ms));
  asio::io_context loopA(1), loopB(1);
  auto guardA = asio::make_work_guard(loopA);
  auto guardB = asio::make_work_guard(loopB);
  std::thread threadA([&] { loopA.run(); }), threadB([&] { loopB.run(); });
  auto wait = [](auto f) {
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("operation timed out");
    return f.get();
  };
  int whole = 0;
  for (int wave = 0; wave < 10; ++wave) {
    std::vector<std::future<bool>> echoes;
    for (int i = 0; i < 4; ++i)
      echoes.push_back(asio::co_spawn(i % 2 ? loopB : loopA, shortEchoThrough(c, echoAddress()), asio::use_future));
    for (auto& e : echoes) whole += wait(std::move(e)) ? 1 : 0;
    std::this_thread::sleep_for(15ms);  // spread the waves over several hops
  }
  EXPECT_EQ(whole, 40);
  EXPECT_EQ(c->connectionCount(), 1u);
  EXPECT_EQ(server.stats().connections.load(), 1);
  EXPECT_GE(server.portsSeen().size(), 2u);
  c->close();
  guardA.reset();
  guardB.reset();
  threadA.join();
  threadB.join();
}

// The relay hands a stream's received chunks straight to the client's socket: with a
// client that reads slowly at first (the socket fills and the relay waits for room), every
// byte still arrives in order, is counted once, and the end of the stream follows it.
TEST_F(Hysteria2Client, RelayedStreamGoesStraightToTheClientSocket) {
  TestServer server({});
  auto c = client(optionsFor(server));
  auto conn = run(c->dialTcp(echoAddress()));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->sendsReceived());
  statistic::Manager manager{0};
  auto tracker = statistic::TcpTracker::New(std::move(*conn), manager, Metadata{}, nullptr, 0, 0, true);
  tcp::acceptor inbound(io_, {asio::ip::address_v4::loopback(), 0});
  tcp::socket user(io_);
  user.connect(inbound.local_endpoint());
  auto userSide = std::make_unique<dialer::TcpConn>(inbound.accept());
  std::promise<void> relayed;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await tunnel::Relay(*userSide, *tracker);
        tracker->Close();
        userSide->close();
      },
      [&](std::exception_ptr) { relayed.set_value(); });

  constexpr std::size_t kBytes = 12 * 1024 * 1024;
  std::thread writer([&] {
    std::vector<std::uint8_t> buf(256 * 1024);
    for (std::size_t off = 0; off < kBytes; off += buf.size()) {
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = patternAt(off + i);
      asio::write(user, asio::buffer(buf));
    }
    user.shutdown(tcp::socket::shutdown_send);
  });
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t got = 0, intact = 0;
  error_code ec;
  while (!ec) {
    if (got < 2 * 1024 * 1024) std::this_thread::sleep_for(10ms);  // slow at first
    const std::size_t n = user.read_some(asio::buffer(buf), ec);
    for (std::size_t i = 0; i < n; ++i, ++got)
      if (intact == got && buf[i] == patternAt(got)) ++intact;
  }
  writer.join();
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, kBytes);
  EXPECT_EQ(intact, kBytes);
  ASSERT_EQ(relayed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(tracker->Info().UploadTotal.load(), static_cast<std::int64_t>(kBytes));
  EXPECT_EQ(tracker->Info().DownloadTotal.load(), static_cast<std::int64_t>(kBytes));
  user.close();
}

TEST_F(Hysteria2Client, DeadServerIsRedialled) {
  TestServer server({});
  auto o = optionsFor(server);
  o.idleTimeout = 1s;
  o.keepAlive = 300ms;
  o.handshakeTimeout = 1s;
  auto c = client(o);
  auto op = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await c->dialTcp(echoAddress());
    if (!conn) co_return "first dial: " + conn.error().message();
    server.dropAll();
    // The open stream learns that its connection died.
    std::array<char, 16> buf;
    error_code ec;
    co_await (*conn)->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec != asio::error::connection_aborted) co_return "stream after drop: " + ec.message();
    auto again = co_await echoOnce(c, "again");
    if (!again || *again != "again") co_return "redial failed";
    server.stop();
    // A dial may still meet the old connection while it looks alive (its stream then
    // times out); once that connection is found dead, a new handshake finds nobody.
    std::string last;
    for (int i = 0; i < 3 && last != "handshake timeout"; ++i) {
      auto down = co_await c->dialTcp(echoAddress());
      if (down) co_return "dial to a stopped server succeeded";
      last = down.error().message();
    }
    if (last != "handshake timeout") co_return "stopped server: " + last;
    server.start();
    auto back = co_await echoOnce(c, "back");
    if (!back || *back != "back") co_return "after restart: " + (back ? *back : back.error().message());
    co_return "ok";
  };
  EXPECT_EQ(run(op(), 60s), "ok");
  EXPECT_GE(c->connectionCount(), 4u);  // first, after the drop, failed ones, after the restart
  EXPECT_EQ(server.stats().authOk.load(), 3);
}

TEST_F(Hysteria2Client, DialHonoursCancellation) {
  TestServer server({});
  auto o = optionsFor(server);
  o.handshakeTimeout = 10s;
  server.stop();  // nobody answers: the dial would wait for the whole handshake timeout
  auto c = client(o);
  auto strand = asio::make_strand(io_);
  asio::cancellation_signal cancel;
  auto f =
      asio::co_spawn(strand, c->dialTcp(echoAddress()), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(200ms);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "operation cancelled");
}

// Dials raced against limits of a few milliseconds, many at once from the pool's threads:
// a lost race cancels a dial while its stream is being opened on the connection's thread,
// or just as that thread hands the stream back. Each dial ends with a stream or the
// time-out, and the client still works afterwards.
TEST_F(Hysteria2Client, DialsCutShortByTinyTimeLimits) {
  TestServer server({});
  auto c = client(optionsFor(server));
  auto warm = run(echoOnce(c, "warm"));
  ASSERT_TRUE(warm && *warm == "warm");
  constexpr int kRounds = 30, kParallel = 30;
  std::atomic<int> opened{0}, timedOut{0};
  std::mutex mu;
  std::vector<std::string> unexpected;
  auto one = [&](std::chrono::milliseconds limit) -> asio::awaitable<void> {
    auto r = co_await withTimeout(c->dialTcp(echoAddress()), limit);
    if (r) {
      (*r)->close();
      ++opened;
    } else if (r.error().message() == "i/o timeout") {
      ++timedOut;
    } else {
      std::lock_guard lock(mu);
      unexpected.push_back(r.error().message());
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<void>> dials;
    for (int i = 0; i < kParallel; ++i)
      dials.push_back(asio::co_spawn(io_, one(std::chrono::milliseconds(1 + (round + i) % 13)), asio::use_future));
    for (auto& f : dials) {
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      f.get();
    }
  }
  EXPECT_EQ(opened + timedOut, kRounds * kParallel);
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_GT(timedOut.load(), 0);
  auto after = run(echoOnce(c, "after"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, "after");
}

asio::awaitable<std::string> udpRoundTrips(std::shared_ptr<Client> c, std::uint16_t port) {
  auto pc = co_await c->listenUdp();
  if (!pc) co_return "listen: " + pc.error().message();
  std::vector<std::uint8_t> buf(65536);
  for (std::size_t size : {4u, 1100u, 6000u, 20000u}) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = patternAt(i + size);
    PacketAddr to;
    to.ip = asio::ip::address_v4::loopback();
    to.port = port;
    // Datagrams may be lost; a few tries keep the test about fragmentation, not luck.
    bool ok = false;
    for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
      auto ec = co_await (*pc)->writePacket(payload, to);
      if (ec) co_return "write " + std::to_string(size) + ": " + ec.message();
      asio::steady_timer t(co_await asio::this_coro::executor, 1s);
      auto r = co_await ((*pc)->readPacket(buf) || t.async_wait(asio::use_awaitable));
      if (r.index() != 0) continue;
      auto& got = std::get<0>(r);
      if (got.ec) co_return "read: " + got.ec.message();
      if (got.from.port != port || got.from.ip != to.ip) co_return "wrong sender";
      ok = got.size == size && std::equal(payload.begin(), payload.end(), buf.begin());
      if (!ok) co_return "corrupt echo of " + std::to_string(size);
    }
    if (!ok) co_return "no echo of " + std::to_string(size);
  }
  co_return "ok";
}

TEST_F(Hysteria2Client, UdpSessionsFragmentLargePackets) {
  TestServer server({});
  auto c = client(optionsFor(server));
  EXPECT_EQ(run(udpRoundTrips(c, targets_->udpPort())), "ok");
  EXPECT_GE(server.stats().udpPackets.load(), 4);

  ServerOptions noUdp;
  noUdp.udpEnabled = false;
  TestServer plain(noUdp);
  auto r = run(client(optionsFor(plain))->listenUdp());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "UDP not enabled on the server");
}

TEST_F(Hysteria2Client, MalformedServerDataIsRefusedWithoutHarm) {
  ServerOptions so;
  so.badStreamResponse = true;
  so.garbageDatagrams = true;
  TestServer server(so);
  auto c = client(optionsFor(server));
  auto r = run(c->dialTcp(echoAddress()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hysteria2: bad stream response: unexpected stream response status 7");
  // The connection itself is fine: datagrams that make no sense are dropped and the
  // good ones still arrive.
  EXPECT_EQ(run(udpRoundTrips(c, targets_->udpPort())), "ok");
  EXPECT_EQ(c->connectionCount(), 1u);
}

TEST_F(Hysteria2Client, SalamanderObfuscatesEveryPacket) {
  ServerOptions so{.salamanderPassword = std::string("hush")};
  TestServer server(so);
  auto o = optionsFor(server);
  o.salamanderPassword = "hush";
  auto c = client(o);
  auto echoed = run(echoOnce(c, "through the salt"));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, "through the salt");
  EXPECT_EQ(run(udpRoundTrips(c, targets_->udpPort())), "ok");

  for (std::optional<std::string> wrong : {std::optional<std::string>("wrong"), std::optional<std::string>()}) {
    o.salamanderPassword = wrong;
    o.handshakeTimeout = 1s;
    auto r = run(client(o)->dialTcp(echoAddress()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "handshake timeout") << "a wrong key makes the server look dead";
  }
  EXPECT_EQ(server.stats().authOk.load(), 1);
}

TEST_F(Hysteria2Client, PortHoppingKeepsStreamsAlive) {
  ServerOptions so;
  so.portCount = 3;
  TestServer server(so);
  auto c = client(hoppingOptionsFor(server, 300ms, 400ms));
  auto op = [&]() -> asio::awaitable<std::size_t> {
    auto conn = co_await c->dialTcp(echoAddress());
    if (!conn) co_return 0;
    // About 2.5 s of steady traffic: several hops happen mid-transfer.
    co_return co_await echoTransfer(**conn, 120 * 32 * 1024, 32 * 1024, 20ms);
  };
  EXPECT_EQ(run(op(), 60s), 120u * 32 * 1024);
  EXPECT_EQ(server.portsSeen().size(), 3u);
  EXPECT_EQ(c->connectionCount(), 1u);
  EXPECT_EQ(server.stats().connections.load(), 1);
}

// The server's sending threads seal large packets after the QUIC thread wrote them and
// send them in order; with Salamander they obfuscate them after sealing, and a hop
// moves packets already written for the old path onto the new one.
TEST_F(Hysteria2Client, ServerSendingThreadsCarryBulkTrafficAcrossHops) {
  ServerOptions so;
  so.portCount = 3;
  so.salamanderPassword = "hush";
  so.sendingThreads = 2;
  TestServer server(so);
  auto o = hoppingOptionsFor(server, 300ms, 400ms);
  o.salamanderPassword = "hush";
  auto c = client(o);
  auto op = [&]() -> asio::awaitable<std::size_t> {
    auto conn = co_await c->dialTcp(echoAddress());
    if (!conn) co_return 0;
    // Steady traffic for about 2.5 s, hops in between, then as fast as it goes.
    const std::size_t paced = co_await echoTransfer(**conn, 120 * 32 * 1024, 32 * 1024, 20ms);
    auto bulk = co_await c->dialTcp(echoAddress());
    if (!bulk) co_return paced;
    co_return paced + co_await echoTransfer(**bulk, 32 * 1024 * 1024);
  };
  EXPECT_EQ(run(op(), 120s), 120u * 32 * 1024 + 32u * 1024 * 1024);
  EXPECT_EQ(server.portsSeen().size(), 3u);
  EXPECT_EQ(c->connectionCount(), 1u);
  // Most of the 35 MiB went out in packets the sending threads sealed.
  EXPECT_GT(server.stats().sealedBySenders.load(), 300u);
}

TEST_F(Hysteria2Client, SendRateFollowsTheNegotiation) {
  struct Case {
    const char* reply;
    std::uint64_t up;
    std::uint64_t sendRate;
    bool rxAuto;
  };
  const Case cases[] = {
      {"0", 2'000'000, 2'000'000, false},        // server sets no cap: our own rate
      {"1000000", 2'000'000, 1'000'000, false},  // the smaller of the two
      {"5000000", 2'000'000, 2'000'000, false},
      {"auto", 2'000'000, 0, true},  // server leaves it to congestion control
      {"1000000", 0, 0, false},      // no `up`: congestion control
  };
  for (const auto& c : cases) {
    ServerOptions so;
    so.rxReply = c.reply;
    TestServer server(so);
    auto o = optionsFor(server);
    o.upBytesPerSecond = c.up;
    auto client = this->client(o);
    auto auth = run(client->connect());
    ASSERT_TRUE(auth) << auth.error().message();
    EXPECT_EQ(auth->sendRate, c.sendRate) << c.reply << " up " << c.up;
    EXPECT_EQ(auth->rxAuto, c.rxAuto) << c.reply;
    if (c.sendRate > 0 && c.up == 2'000'000 && std::string_view(c.reply) == "0") {
      // The capped sender still delivers everything intact.
      auto op = [&]() -> asio::awaitable<std::size_t> {
        auto conn = co_await client->dialTcp(echoAddress());
        if (!conn) co_return 0;
        co_return co_await echoTransfer(**conn, 1024 * 1024);
      };
      EXPECT_EQ(run(op()), 1024u * 1024);
    }
  }
}

TEST_F(Hysteria2Client, AdapterFromProxyEntry) {
  ServerOptions so;
  so.portCount = 2;
  TestServer server(so);
  const auto entry = YAML::Load(fmt::format(
      "{{name: hy-node, type: hysteria2, server: 127.0.0.1, ports: '{}-{}', password: secret, sni: localhost, "
      "fingerprint: '{}', up: '30 Mbps', down: 200, interface-name: lo}}",
      std::min(server.ports()[0], server.ports()[1]), std::max(server.ports()[0], server.ports()[1]),
      server.certificateSha256()));
  // A range between the two listening ports may contain ports nobody listens on; keep
  // to exactly the two so the dial is deterministic.
  auto option = decodeOption(entry);
  ASSERT_TRUE(option);
  option->ports = fmt::format("{},{}", server.ports()[0], server.ports()[1]);
  AdapterDeps deps;
  deps.resolveDestination = [](std::string host) -> asio::awaitable<Result<asio::ip::address>> {
    if (host == "localhost") co_return asio::ip::make_address("127.0.0.1");
    co_return failf("lookup {}: no such host", host);
  };
  auto adapter = buildAdapter(*option, deps);
  ASSERT_TRUE(adapter) << adapter.error().message();
  EXPECT_EQ((*adapter)->Type(), AdapterType::Hysteria2);
  EXPECT_EQ((*adapter)->Addr(), "127.0.0.1:" + std::to_string(server.ports()[0]));
  EXPECT_EQ((*adapter)->ProxyInfo().Interface, "lo");
  EXPECT_FALSE((*adapter)->ProxyInfo().XUDP);
  EXPECT_EQ(nlohmann::json::parse((*adapter)->MarshalJSON()).at("type"), "Hysteria2");
  EXPECT_TRUE((*adapter)->SupportUDP());

  Metadata m;
  m.Host = "localhost";
  m.DstPort = targets_->tcpPort();
  auto op = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await (*adapter)->DialContext(m);
    if (!conn) co_return conn.error().message();
    if ((*conn)->Chains() != std::vector<std::string>{"hy-node"}) co_return "chain not recorded";
    std::string text = "via the adapter", back(text.size(), '\0');
    co_await asio::async_write(**conn, asio::buffer(text), asio::use_awaitable);
    co_await asio::async_read(**conn, asio::buffer(back), asio::use_awaitable);
    if (back != text) co_return "bad echo";

    Metadata u;
    u.NetWork = NetWork::UDP;
    u.Host = "nowhere.test";
    u.DstPort = 53;
    auto bad = co_await (*adapter)->ListenPacketContext(u);
    if (bad) co_return "resolved the unresolvable";
    if (bad.error().message() != "can't resolve ip: lookup nowhere.test: no such host") co_return bad.error().message();
    u.Host = "localhost";
    auto pc = co_await (*adapter)->ListenPacketContext(u);
    if (!pc) co_return pc.error().message();
    PacketAddr to;
    to.host = "localhost";
    to.port = targets_->udpPort();
    const std::array<std::uint8_t, 3> ping{1, 2, 3};
    std::array<std::uint8_t, 16> buf{};
    for (int attempt = 0; attempt < 5; ++attempt) {
      co_await (*pc)->writePacket(ping, to);
      asio::steady_timer t(co_await asio::this_coro::executor, 1s);
      auto r = co_await ((*pc)->readPacket(buf) || t.async_wait(asio::use_awaitable));
      if (r.index() == 0 && std::get<0>(r).size == 3) co_return "ok";
    }
    co_return "no udp echo";
  };
  EXPECT_EQ(run(op()), "ok");
  EXPECT_EQ(server.stats().maxSeenClientRx.load(), 25'000'000u);
  EXPECT_TRUE((*adapter)->Close());

  auto gecko = buildAdapter(YAML::Load("{name: g, server: 127.0.0.1, port: 443, obfs: gecko, obfs-password: x}"));
  ASSERT_FALSE(gecko);
  EXPECT_EQ(gecko.error().message(), "obfs gecko is not supported by this build");
}

}  // namespace
}  // namespace velmora::engine::hysteria2
