// The mixed port against real clients: raw sockets for byte-exact handshakes and Debian's
// curl for the HTTP proxy, SOCKS4a and SOCKS5 paths. A small tunnel stand-in dials the
// requested destination directly, so curl really reaches a local HTTP server.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "engine/common/connection_budget.h"
#include "engine/component/dialer/dialer.h"
#include "tests/engine/constant/test_pki.h"
#include "engine/listener/mixed/mixed.h"
#include "tests/support/curl.h"

namespace velmora::engine {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;
// Errors arrive as the first element of the awaited tuple and are not thrown, so the loops below
// can end on them quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Copies one direction until the read or the write fails, then closes only the sending side of
// `to`. The opposite direction can still finish. Both connections are references, so the caller
// must keep them alive until this returns.
asio::awaitable<void> pump(Conn& from, Conn& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    // A read may deliver its last bytes together with an error, so the data is forwarded before
    // the error is looked at.
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  to.shutdownWrite();
}

// Records what the inbound handed over; with `dial` set it connects DIRECT and relays.
class RecordingTunnel : public Tunnel {
 public:
  // HandleTCPConn reads this without taking the lock, so a test sets it before its client
  // connects.
  bool dial = true;

  void HandleTCPConn(ConnPtr conn, Metadata metadata) override {
    {
      std::lock_guard lock(mu);
      // Copied here because the dialing path below moves the metadata into its coroutine. The lock
      // covers only the insertion and is free again when the waiters wake.
      seen.push_back(metadata);
    }
    cv.notify_all();
    if (!dial) {
      // Keep the client's connection open without answering.
      std::lock_guard lock(mu);
      // Owning the connection is what keeps it open; clearing this list lets the connections go.
      parked.push_back(std::move(conn));
      return;
    }
    auto ex = conn->get_executor();
    asio::co_spawn(
        ex,
        [c = std::move(conn), m = std::move(metadata)]() mutable -> asio::awaitable<void> {
          const std::string host = m.Host.empty() ? m.DstIP.to_string() : m.Host;
          const dialer::Options options;
          auto remote = co_await dialer::DialContext("tcp", joinHostPort(host, m.DstPort), options);
          if (!remote) {
            c->close();
            co_return;
          }
          ConnPtr r = std::move(*remote);
          // The && waits for both directions, so a client that has finished sending still receives
          // the rest of the answer. Only then are the two ends closed.
          co_await (pump(*c, *r) && pump(*r, *c));
          c->close();
          r->close();
        },
        asio::detached);
  }

  void HandleUDPPacket(UdpPacketPtr packet, Metadata metadata) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(metadata);
    }
    cv.notify_all();
    // Echo the payload back as if the destination had answered.
    auto* raw = packet.get();
    asio::co_spawn(
        raw->LocalAddr().port() ? ioForUdp : ioForUdp,
        [p = std::move(packet), m = std::move(metadata)]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> reply(p->Data().begin(), p->Data().end());
          // The reply claims to come from the address the client asked for, so its SOCKS5 header
          // should equal that of the request.
          PacketAddr from;
          from.ip = m.DstIP;
          from.port = m.DstPort;
          co_await p->WriteBack(reply, from);
        },
        asio::detached);
  }

  // Returns the metadata of arrival number `count`, starting at 1: waitFor(2) gives seen[1]. After
  // five seconds without enough arrivals it returns an empty Metadata, so the caller's
  // expectations fail and the test does not hang.
  Metadata waitFor(std::size_t count) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= count; });
    return seen.size() >= count ? seen[count - 1] : Metadata{};
  }

  // The fixture sets this before the event loop starts, because UDP replies are spawned on it.
  asio::any_io_executor ioForUdp;
  std::mutex mu;
  std::condition_variable cv;
  // The event loop fills `seen` and `parked` while the test thread reads them, so both are
  // accessed under `mu`.
  std::vector<Metadata> seen;
  std::vector<ConnPtr> parked;
};

// Answers every GET with "hello" and keeps the connection open.
asio::awaitable<void> serveHttp(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    // Each client gets its own coroutine, so one that keeps its connection open does not stop the
    // next from being accepted.
    asio::co_spawn(
        acceptor.get_executor(),
        [s = std::move(socket)]() mutable -> asio::awaitable<void> {
          std::string buf;
          for (;;) {
            auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
            if (rec) co_return;
            // The read may take in more than one request head. Erasing just the n bytes up to the
            // blank line keeps the start of the next request.
            buf.erase(0, n);
            // Connection names X-Hop as a header for this hop only, which gives the proxy
            // something it has to strip.
            static const std::string kAnswer =
                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Hop: a\r\nConnection: X-Hop\r\n\r\nhello";
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(kAnswer), kTuple);
            if (wec) co_return;
          }
        },
        asio::detached);
  }
}

// One thread runs io_ with the listeners, the tunnel and the HTTP target, while the test thread
// plays the client with blocking sockets. Nothing runs clientIo_, so asynchronous operations on it
// would never complete.
class MixedListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel_.ioForUdp = io_.get_executor();
    // Clients stay on this fixture's event loop, so none outlives the fixture.
    auto l =
        mixed::Listener::New(io_.get_executor(), "127.0.0.1:0", tunnel_, {}, mixed::ClientThreads::ListenerExecutor);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener_ = *l;
    // The UDP listener takes the port number that the TCP listener was given, so port() serves
    // both.
    auto u = mixed::UDPListener::New(io_.get_executor(), "127.0.0.1:" + std::to_string(listener_->Port()), tunnel_);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    udpListener_ = *u;
    asio::co_spawn(io_, serveHttp(target_), asio::detached);
    // Started last, so no handler runs while SetUp is still filling in the members.
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // These settings belong to the process and not to the listener, so a value left by one test
    // would change the next one.
    inbound::SetHandshakeTimeout(std::chrono::seconds(10));
    inbound::SetAllowedIPs({*inbound::Prefix::parse("0.0.0.0/0"), *inbound::Prefix::parse("::/0")});
    inbound::DefaultAuthStore().Set(nullptr);
    listener_->Close();
    udpListener_->Close();
    asio::post(io_, [this] {
      error_code ignored;
      target_.close(ignored);
    });
    work_.reset();
    io_.stop();
    // Joining after the stop means that no handler is still running when the members are
    // destroyed.
    runner_.join();
  }

  std::uint16_t port() const { return listener_->Port(); }
  std::uint16_t targetPort() const { return target_.local_endpoint().port(); }

  // A successful connect shows that the kernel completed the TCP handshake, not that the listener
  // has accepted the client. Tests wait for a reply or a close before they draw conclusions.
  tcp::socket connectRaw() {
    tcp::socket s(clientIo_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port()));
    return s;
  }

  std::string curl(const std::string& args) { return testing::runCurl(args); }

  // Declared first and so destroyed last, after the acceptor and the listeners that were created
  // on it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::io_context clientIo_;
  RecordingTunnel tunnel_;
  tcp::acceptor target_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<mixed::Listener> listener_;
  std::shared_ptr<mixed::UDPListener> udpListener_;
  std::thread runner_;
};

// Blocks until exactly n bytes are there. If the peer closes earlier, asio::read throws, so a
// short answer cannot pass for a full one.
std::vector<std::uint8_t> readN(tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  asio::read(s, asio::buffer(out));
  return out;
}

// Returns what arrived before the connection ended, whether by a normal close or by an error. It
// has no time limit, so it suits cases where the proxy is expected to close.
std::string readAll(tcp::socket& s) {
  std::string out;
  error_code ec;
  std::array<char, 4096> buf;
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf.data(), n);
    if (ec) break;
  }
  return out;
}

// Reads until the peer closes; false when nothing ended the connection within `limit`.
bool closedByPeer(tcp::socket& s, std::chrono::milliseconds limit, std::string* got = nullptr) {
  // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. The limit
  // holds for a single recv, so arriving data starts the wait anew.
  struct timeval tv = {static_cast<time_t>(limit.count() / 1000),
                       static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::array<char, 4096> buf;
  // Plain recv: Asio's own blocking read would wait past the receive time-out.
  for (;;) {
    const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (n > 0) {
      if (got != nullptr) got->append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    // A reset counts as closing too: the kernel may send one when a socket is closed with unread
    // input.
    if (n == 0 || errno == ECONNRESET) return true;
    if (errno == EINTR) continue;
    return false;  // the receive time-out: still open
  }
}

TEST_F(MixedListenerTest, Socks5AnswersByteForByte) {
  // Parked connections are never dialed, so "example.com" is not looked up.
  tunnel_.dial = false;
  auto s = connectRaw();
  asio::write(s, asio::buffer(std::vector<std::uint8_t>{5, 1, 0}));
  EXPECT_EQ(readN(s, 2), (std::vector<std::uint8_t>{5, 0}));
  // Version 5, CONNECT, a reserved zero, address type 3 for a name, then its length: "example.com"
  // has 11 characters.
  std::vector<std::uint8_t> req = {5, 1, 0, 3, 11};
  for (char c : std::string("example.com")) req.push_back(static_cast<std::uint8_t>(c));
  // The port goes high byte first: 443 is sent as 1 and 187.
  req.push_back(443 >> 8);
  req.push_back(443 & 0xFF);
  asio::write(s, asio::buffer(req));
  std::vector<std::uint8_t> expected = {
      5, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port() >> 8), static_cast<std::uint8_t>(port() & 0xFF)};
  EXPECT_EQ(readN(s, 10), expected);
  const Metadata m = tunnel_.waitFor(1);
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_EQ(m.Type, Type::Socks5);
  EXPECT_EQ(m.InName, "DEFAULT-MIXED");
  EXPECT_EQ(m.SrcIP.to_string(), "127.0.0.1");
  EXPECT_EQ(m.InPort, port());
}

TEST_F(MixedListenerTest, Socks5RefusesAnEmptyDomainName) {
  tunnel_.dial = false;
  auto s = connectRaw();
  asio::write(s, asio::buffer(std::vector<std::uint8_t>{5, 1, 0}));
  EXPECT_EQ(readN(s, 2), (std::vector<std::uint8_t>{5, 0}));
  // Address type 3 with a length of 0 is followed directly by port 80, so the request is complete
  // and merely lacks a name.
  asio::write(s, asio::buffer(std::vector<std::uint8_t>{5, 1, 0, 3, 0, 0, 80}));
  std::string answer;
  // The answer is collected while waiting for the close, since a success reply sent just before
  // closing would be wrong as well.
  EXPECT_TRUE(closedByPeer(s, std::chrono::seconds(5), &answer));
  EXPECT_EQ(answer, "") << "no success answer for a request without a name";
  std::lock_guard lock(tunnel_.mu);
  EXPECT_TRUE(tunnel_.seen.empty());
}

// Clients that stop half-way through a handshake are disconnected once the handshake
// time is up; a finished handshake (here a UDP association held open) is not.
TEST_F(MixedListenerTest, UnfinishedHandshakesAreCutOff) {
  tunnel_.dial = false;
  // Short enough to keep the test quick; TearDown puts the ten seconds back.
  inbound::SetHandshakeTimeout(std::chrono::milliseconds(300));
  // The explicit lengths keep the zero bytes, at which a plain literal would end. "ex" is a
  // literal of its own because the "e" would otherwise be read as part of the \x09 escape.
  const std::vector<std::string> partial = {
      "",                          // connected, silent
      std::string("\x05\x01", 2),  // SOCKS5 methods promised, not sent
      std::string("\x05\x01\x00\x05\x01\x00\x03\x09"
                  "ex",
                  10),                                          // half a name
      std::string("\x04\x01\x00\x50\x00\x00\x00\x01user", 12),  // SOCKS4a user id without its end
      "GET http://example.com/ HTTP/1.1\r\nHost: exa",          // half a request head
  };
  std::vector<tcp::socket> clients;
  for (const auto& bytes : partial) {
    clients.push_back(connectRaw());
    if (!bytes.empty()) asio::write(clients.back(), asio::buffer(bytes));
  }
  auto associated = connectRaw();
  // Greeting and UDP ASSOCIATE (command 3) go out in one write, so the listener must keep the
  // bytes that follow the greeting for the next step.
  asio::write(associated, asio::buffer(std::vector<std::uint8_t>{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(readN(associated, 2), (std::vector<std::uint8_t>{5, 0}));
  EXPECT_EQ(readN(associated, 10)[1], 0);
  // The clients wait side by side, so their deadlines run at the same time and the loop does not
  // add them up.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(closedByPeer(clients[i], std::chrono::seconds(5))) << "client " << i << " still connected";
  }
  // The wait of 500 ms alone is longer than the 300 ms deadline, so an association still bound to
  // that deadline would be caught.
  EXPECT_FALSE(closedByPeer(associated, std::chrono::milliseconds(500))) << "the association must outlive the deadline";
  std::lock_guard lock(tunnel_.mu);
  // Neither the cut-off handshakes nor the UDP association may show up as a connection in the
  // tunnel.
  EXPECT_TRUE(tunnel_.seen.empty());
}

TEST_F(MixedListenerTest, Socks5WithUsersDemandsCredentials) {
  inbound::DefaultAuthStore().Set(std::make_shared<inbound::MemoryAuthenticator>(
      std::unordered_map<std::string, std::string>{{"alice", "s3cret"}}));
  // Builds the username and password message: version 1, then both strings with a one-byte length
  // in front, so neither may exceed 255 bytes. "alice" and "wrong" become 1, 5, alice, 5, wrong.
  auto subNegotiation = [](std::string user, std::string pass) {
    std::vector<std::uint8_t> out = {1, static_cast<std::uint8_t>(user.size())};
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<std::uint8_t>(pass.size()));
    out.insert(out.end(), pass.begin(), pass.end());
    return out;
  };
  {
    auto s = connectRaw();
    asio::write(s, asio::buffer(std::vector<std::uint8_t>{5, 1, 0}));  // offers "no auth" only
    // The listener picks method 2, username and password, although the client did not offer it.
    // This client carries on regardless, so the check of the password can be tested.
    EXPECT_EQ(readN(s, 2), (std::vector<std::uint8_t>{5, 2}));
    asio::write(s, asio::buffer(subNegotiation("alice", "wrong")));
    // In this exchange a status of 0 means accepted; 1 is the refusal.
    EXPECT_EQ(readN(s, 2), (std::vector<std::uint8_t>{1, 1}));
    EXPECT_EQ(readAll(s), "");  // and closed
  }
  // curl with the right credentials reaches the target through the tunnel.
  const std::string url = "http://127.0.0.1:" + std::to_string(targetPort()) + "/";
  EXPECT_EQ(curl("--socks5-hostname alice:s3cret@127.0.0.1:" + std::to_string(port()) + " " + url), "hello");
  // Arrival number 1 is curl's connection, which also shows that the client with the wrong
  // password never reached the tunnel.
  EXPECT_EQ(tunnel_.waitFor(1).InUser, "alice");
}

TEST_F(MixedListenerTest, Socks4aNamesAndPlainAddresses) {
  tunnel_.dial = false;
  struct Case {
    std::array<std::uint8_t, 4> ip;
    std::string host;
    std::string wantHost;
    std::string wantIp;
  };
  const Case cases[] = {
      {{0, 0, 0, 1}, "target.test", "target.test", "0.0.0.0"},
      {{0, 0, 0, 0}, "", "", "0.0.0.0"},
      {{10, 1, 2, 3}, "", "", "10.1.2.3"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto s = connectRaw();
    // Version 4, CONNECT, then the port high byte first: 0x1F90 is 8080. The user id "u" ends with
    // a zero byte.
    std::vector<std::uint8_t> req = {4, 1, 0x1F, 0x90, c.ip[0], c.ip[1], c.ip[2], c.ip[3], 'u', 0};
    if (!c.host.empty()) {
      req.insert(req.end(), c.host.begin(), c.host.end());
      req.push_back(0);
    }
    asio::write(s, asio::buffer(req));
    const auto answer = readN(s, 8);
    EXPECT_EQ(answer[0], 0);
    // A SOCKS4 reply begins with 0, not with the version, and 90 means granted.
    EXPECT_EQ(answer[1], 90);
    // `seen` keeps growing over the cases, so case number n reads arrival number n.
    const Metadata m = tunnel_.waitFor(++n);
    EXPECT_EQ(m.Host, c.wantHost);
    // The address is compared only when no name was sent; with a name it is just the marker.
    if (c.wantHost.empty()) {
      EXPECT_EQ(m.DstIP.to_string(), c.wantIp);
    }
    EXPECT_EQ(m.DstPort, 8080);
    EXPECT_EQ(m.Type, Type::Socks4);
    EXPECT_EQ(m.InUser, "u");
  }
}

TEST_F(MixedListenerTest, CurlThroughEveryProtocol) {
  const std::string proxy = "127.0.0.1:" + std::to_string(port());
  const std::string url = "http://127.0.0.1:" + std::to_string(targetPort()) + "/index.html";
  EXPECT_EQ(curl("-x http://" + proxy + " " + url), "hello");
  EXPECT_EQ(curl("-p -x http://" + proxy + " " + url), "hello");  // CONNECT tunnel
  EXPECT_EQ(curl("--socks5-hostname " + proxy + " " + url), "hello");
  EXPECT_EQ(curl("--socks5 " + proxy + " " + url), "hello");
  EXPECT_EQ(curl("--socks4a " + proxy + " " + url), "hello");
  // The curl runs follow one another, so the arrivals keep their order: first the plain GET, then
  // the CONNECT, which counts as HTTPS even though the URL behind it is http.
  EXPECT_EQ(tunnel_.waitFor(1).Type, Type::HTTP);
  EXPECT_EQ(tunnel_.waitFor(2).Type, Type::HTTPS);
}

TEST_F(MixedListenerTest, HttpKeepAliveAndHopByHopHeaders) {
  auto s = connectRaw();
  const std::string req = "GET http://127.0.0.1:" + std::to_string(targetPort()) +
                          "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(targetPort()) +
                          "\r\nProxy-Connection: keep-alive\r\n\r\n";
  // Both rounds use one client socket, so the second succeeds only if the proxy kept the
  // connection open after the first answer.
  for (int round = 0; round < 2; ++round) {
    asio::write(s, asio::buffer(req));
    std::string head;
    asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n");
    EXPECT_NE(head.find("Keep-Alive: timeout=4"), std::string::npos) << head;
    EXPECT_NE(head.find("Proxy-Connection: keep-alive"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Hop"), std::string::npos) << "a header named by Connection must go";
    // read_until may read past the blank line, so part of the body can already be in `head`. If
    // "he" came along, three of the five bytes remain to be read.
    const auto body = head.substr(head.find("\r\n\r\n") + 4);
    std::string rest(5 - body.size(), '\0');
    asio::read(s, asio::buffer(rest));
    EXPECT_EQ(body + rest, "hello");
  }
  // Both requests went over one upstream pipe.
  EXPECT_EQ(tunnel_.waitFor(1).DstPort, targetPort());
  std::lock_guard lock(tunnel_.mu);
  // The lock is needed because the event loop could still add an entry while the size is read.
  EXPECT_EQ(tunnel_.seen.size(), 1u);
}

TEST_F(MixedListenerTest, HttpStatusLinesForRelativeUrlAndConnect) {
  {
    auto s = connectRaw();
    // A target without a host gives the proxy nowhere to connect. readAll returns only once the
    // connection ends, so the check also requires a close after the 400.
    asio::write(s, asio::buffer(std::string("GET /relative HTTP/1.1\r\nHost: x\r\n\r\n")));
    EXPECT_TRUE(readAll(s).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
  tunnel_.dial = false;
  // The status line must repeat the client's HTTP version, so both are tried.
  for (const char* version : {"1.1", "1.0"}) {
    auto s = connectRaw();
    asio::write(
        s, asio::buffer("CONNECT example.com:443 HTTP/" + std::string(version) + "\r\nHost: example.com:443\r\n\r\n"));
    const std::string expected = "HTTP/" + std::string(version) + " 200 Connection established\r\n\r\n";
    // Reads exactly the expected length, because the parked connection stays open and reading to
    // its end would block.
    std::string got(expected.size(), '\0');
    asio::read(s, asio::buffer(got));
    EXPECT_EQ(got, expected);
  }
  // The relative request never reached the tunnel, so the two CONNECTs are arrivals 1 and 2.
  const Metadata m = tunnel_.waitFor(2);
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_EQ(m.Type, Type::HTTPS);
}

// "GET https://..." (not CONNECT): the proxy itself speaks TLS to the origin and checks
// its certificate; an origin the system does not trust answers 502.
TEST_F(MixedListenerTest, HttpsAbsoluteUrisGoOverTls) {
  const auto pki = testing::makeTestPki();
  const std::string caFile = ::testing::TempDir() + "/mixed_test_ca.pem";
  { std::ofstream(caFile) << pki.caPem; }
  // The origin context reads the system roots once; this test's CA stands in for them.
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);

  // The coroutine holds plain references to the acceptor and the context, so both must live until
  // the accept loop has ended, which the close at the end of the test brings about.
  auto serveTls = [&](tcp::acceptor& acceptor, asio::ssl::context& ctx) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Shared ownership keeps the stream alive for its session after the accept loop has moved on
      // to the next client.
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), ctx);
      asio::co_spawn(
          acceptor.get_executor(),
          [stream]() -> asio::awaitable<void> {
            auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
            if (hec) co_return;
            std::string buf;
            auto [rec, n] = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
            if (rec) co_return;
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure";
            co_await asio::async_write(*stream, asio::buffer(answer), kTuple);
            // Sends the TLS close notice, so the end of the stream is distinguishable from a cut
            // connection.
            co_await stream->async_shutdown(kTuple);
          },
          asio::detached);
    }
  };
  asio::ssl::context trusted(asio::ssl::context::tls_server);
  trusted.use_certificate_chain(asio::buffer(pki.serverCertPem));
  trusted.use_private_key(asio::buffer(pki.serverKeyPem), asio::ssl::context::pem);
  const auto stranger = testing::makeTestPki();  // signed by a CA nobody trusts
  asio::ssl::context untrusted(asio::ssl::context::tls_server);
  untrusted.use_certificate_chain(asio::buffer(stranger.serverCertPem));
  untrusted.use_private_key(asio::buffer(stranger.serverKeyPem), asio::ssl::context::pem);
  tcp::acceptor good(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::acceptor bad(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io_, serveTls(good, trusted), asio::detached);
  asio::co_spawn(io_, serveTls(bad, untrusted), asio::detached);

  auto get = [&](std::uint16_t origin) {
    auto s = connectRaw();
    const std::string host = "127.0.0.1:" + std::to_string(origin);
    asio::write(s, asio::buffer("GET https://" + host + "/secret HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    std::string answer;
    // The result is ignored on purpose: the collected answer is what counts, even if the proxy
    // leaves the connection open until the limit.
    closedByPeer(s, std::chrono::seconds(10), &answer);
    return answer;
  };
  const std::string ok = get(good.local_endpoint().port());
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_TRUE(ok.ends_with("\r\n\r\nsecure")) << ok;
  const Metadata m = tunnel_.waitFor(1);
  EXPECT_EQ(m.DstPort, good.local_endpoint().port());
  // The type follows what the client spoke, which was plain HTTP to the proxy. A CONNECT would
  // have been recorded as HTTPS.
  EXPECT_EQ(m.Type, Type::HTTP);
  // This origin has a valid key pair but a different issuer, so the answer shows that the
  // certificate check decides and not the TLS handshake as such.
  EXPECT_TRUE(get(bad.local_endpoint().port()).starts_with("HTTP/1.1 502 Bad Gateway\r\n"));

  // The acceptors live on this test's stack but are used by the event loop's thread. They are
  // closed there, and the test waits for it, so they are not destroyed in use.
  std::promise<void> closed;
  asio::post(io_, [&] {
    error_code ignored;
    good.close(ignored);
    bad.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

// A client that gives up on a "GET https://..." while the proxy still shakes hands with the
// origin ends that handshake and the origin connection with it, not ten seconds later.
TEST_F(MixedListenerTest, AClientClosingDuringTheOriginHandshakeEndsIt) {
  tcp::acceptor silent(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Carries the moment of the close across threads, so the delay is measured at the origin and not
  // when the test thread happens to wake.
  std::promise<std::chrono::steady_clock::time_point> originClosed;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await silent.async_accept(kTuple);
        if (ec) co_return;
        std::array<char, 4096> buf;  // the ClientHello and nothing more: this origin never answers
        for (;;) {
          auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
          // A read error is how the origin notices that the proxy has dropped the connection.
          if (rec) break;
        }
        originClosed.set_value(std::chrono::steady_clock::now());
      },
      asio::detached);
  auto s = connectRaw();
  const std::string host = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  asio::write(s, asio::buffer("GET https://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  // Once the tunnel has seen the connection, the proxy is past the client's request; the pause
  // then gives it time to dial and start the handshake.
  tunnel_.waitFor(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the handshake is under way
  // Taken before the close, so the measured delay covers the whole reaction.
  const auto gone = std::chrono::steady_clock::now();
  s.close();
  auto closed = originClosed.get_future();
  // Eight seconds stay below the ten of the handshake limit, so a connection that ends only with
  // that limit fails here.
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(8)), std::future_status::ready) << "the origin connection stayed open";
  EXPECT_LT(closed.get() - gone, std::chrono::seconds(2));
  std::promise<void> done;
  asio::post(io_, [&] {
    error_code ignored;
    silent.close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

TEST_F(MixedListenerTest, HttpBasicAuthentication) {
  inbound::DefaultAuthStore().Set(
      std::make_shared<inbound::MemoryAuthenticator>(std::unordered_map<std::string, std::string>{{"bob", "pw"}}));
  const std::string proxy = "127.0.0.1:" + std::to_string(port());
  const std::string url = "http://127.0.0.1:" + std::to_string(targetPort()) + "/";
  // curl prints just the status code: without credentials the proxy asks for them with 407, while
  // wrong ones are refused with 403.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -x http://" + proxy + " " + url), "407");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -U bob:nope -x http://" + proxy + " " + url), "403");
  EXPECT_EQ(curl("-U bob:pw -x http://" + proxy + " " + url), "hello");
  // Neither refused request reached the tunnel, so the first arrival is the one with the right
  // password.
  EXPECT_EQ(tunnel_.waitFor(1).InUser, "bob");
}

TEST_F(MixedListenerTest, LanPolicyDisconnectsRightAfterAccept) {
  inbound::SetAllowedIPs({*inbound::Prefix::parse("10.0.0.0/8")});
  auto s = connectRaw();
  asio::write(s, asio::buffer(std::vector<std::uint8_t>{5, 1, 0}));
  EXPECT_EQ(readAll(s), "");
  inbound::SetAllowedIPs({*inbound::Prefix::parse("0.0.0.0/0")});
  inbound::SetDisAllowedIPs({*inbound::Prefix::parse("127.0.0.0/8")});
  auto denied = connectRaw();
  asio::write(denied, asio::buffer(std::vector<std::uint8_t>{5, 1, 0}));
  EXPECT_EQ(readAll(denied), "");
  // TearDown resets the allowed list but not this one, so it has to be emptied here or later tests
  // would be shut out.
  inbound::SetDisAllowedIPs({});
  auto admitted = connectRaw();
  asio::write(admitted, asio::buffer(std::vector<std::uint8_t>{5, 1, 0}));
  EXPECT_EQ(readN(admitted, 2), (std::vector<std::uint8_t>{5, 0}));
}

TEST_F(MixedListenerTest, BadClientsNeverStopTheListener) {
  const std::vector<std::string> garbage = {
      std::string("\x05\xff", 2),                                               // 255 methods announced, none sent
      std::string("\x05\x01\x00\x05\x01\x00\x09", 7),                           // address type 9
      std::string("\x05\x01\x00\x05\x07\x00\x01\x7f\x00\x00\x01\x00\x50", 13),  // command 7
      std::string("\x04\x02\x00\x50\x01\x02\x03\x04\x00", 9),                   // SOCKS4 BIND
      "NOT HTTP AT ALL\r\n\r\n",
      std::string(70000, 'A'),  // a header beyond any limit
  };
  for (const auto& g : garbage) {
    auto s = connectRaw();
    error_code ec;
    // The listener may close while the 70000 bytes are still being written. The error code takes
    // that failure, which would otherwise throw and end the test.
    asio::write(s, asio::buffer(g), ec);
    // Tells the listener that nothing more will come, so a handshake that waits for promised bytes
    // ends now and not at its time limit. readAll then waits for the close.
    s.shutdown(tcp::socket::shutdown_send, ec);
    readAll(s);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(targetPort()) + "/";
  EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(port()) + " " + url), "hello");
}

// The per-thread acceptors share their port; that must not let a second listener of the
// same user join it, or clients of one engine would reach the other.
// An https:// request to an origin that never answers the TLS handshake: a client that
// gives up ends the attempt at once, not after the handshake's time limit.
TEST_F(MixedListenerTest, APortInUseIsRefusedToSharedAcceptorsToo) {
  // Unlike the listener of the fixture, this one leaves the choice of client threads at its
  // default.
  auto first = mixed::Listener::New(io_.get_executor(), "127.0.0.1:0", tunnel_);
  ASSERT_TRUE(first) << first.error().message();
  const std::string address = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = mixed::Listener::New(io_.get_executor(), address, tunnel_);
  ASSERT_FALSE(second) << "a second listener joined " << address;
  // The message must name the operation and the address before the system's reason, so a user can
  // see which port is taken.
  EXPECT_TRUE(second.error().message().starts_with("listen tcp " + address + ": ")) << second.error().message();
  (*first)->Close();
  // The refusal must come from the live listener alone: once it is closed, the same address can be
  // used again at once.
  auto again = mixed::Listener::New(io_.get_executor(), address, tunnel_);
  ASSERT_TRUE(again) << again.error().message();
  (*again)->Close();
}

TEST_F(MixedListenerTest, Socks5UdpDatagramsReachTheTunnelAndComeBack) {
  udp::socket client(clientIo_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const udp::endpoint server(asio::ip::address_v4::loopback(), port());
  // Malformed datagrams are dropped without an answer.
  client.send_to(asio::buffer(std::string("\x00\x00", 2)), server);
  // The third byte is the fragment number. It must be 0 for a complete datagram, so this one is
  // dropped although the rest is well formed.
  client.send_to(asio::buffer(std::string("\x00\x00\x01\x01\x7f\x00\x00\x01\x00\x35x", 11)), server);  // fragment
  client.send_to(asio::buffer(std::string("\x00\x00\x00\x03\x00\x00\x35x", 8)), server);               // empty name
  std::vector<std::uint8_t> datagram = {0, 0, 0, 1, 10, 9, 8, 7, 0, 53, 'p', 'i', 'n', 'g'};
  client.send_to(asio::buffer(datagram), server);
  std::array<std::uint8_t, 64> reply{};
  udp::endpoint from;
  client.non_blocking(false);
  struct timeval tv = {5, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  error_code ec;
  const std::size_t n = client.receive_from(asio::buffer(reply), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The tunnel echoes the payload and answers as the destination, so the reply, header included,
  // equals the datagram that was sent.
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + n), datagram);
  const Metadata m = tunnel_.waitFor(1);
  EXPECT_EQ(m.NetWork, NetWork::UDP);
  // This address is in the valid datagram only, so none of the malformed ones sent earlier was
  // handed to the tunnel as the first arrival.
  EXPECT_EQ(m.DstIP.to_string(), "10.9.8.7");
  EXPECT_EQ(m.DstPort, 53);
  EXPECT_EQ(m.InName, "DEFAULT-SOCKS");
}

// Out of descriptors, the listener neither spins nor leaves clients hanging: each waiting
// client is taken and closed at once, the failures are logged at the start of the run and
// then counted, and once descriptors are free again clients are served.
TEST_F(MixedListenerTest, OutOfDescriptorsShedsClientsAndBacksOff) {
  // Counts the lines about failed accepts. Log lines can come from other threads than the test's,
  // hence the lock on both sides.
  class Lines final : public log::Sink {
   public:
    void write(std::string_view line) override {
      std::lock_guard lock(mu);
      if (line.find("accept failed") != std::string_view::npos) ++failures;
    }
    int count() {
      std::lock_guard lock(mu);
      return failures;
    }
    std::mutex mu;
    int failures = 0;
  };
  auto lines = std::make_shared<Lines>();
  log::setSink(lines);
  constexpr int kClients = 6;
  // The client sockets are opened before the limit drops, since connecting them later needs no
  // further descriptor.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(clientIo_);
    clients.back().open(tcp::v4());
  }
  const tcp::endpoint listenerEnd(asio::ip::address_v4::loopback(), port());
  // The limit is on descriptor numbers: at the lowest free one, no new descriptor fits.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  // Descriptor numbers must stay below the limit: if 20 is the lowest free one, a limit of 20
  // allows 0 to 19, which are all taken. Only the soft limit changes, so the old value can be
  // restored.
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // These connects succeed without an accept, because the kernel completes the handshake and
  // queues the client for the listener.
  for (auto& c : clients) c.connect(listenerEnd);
  int shed = 0;
  for (auto& c : clients) shed += closedByPeer(c, std::chrono::milliseconds(3000)) ? 1 : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a spinning accept would log thousands of lines here
  // Restored before the remaining checks, which need descriptors again, as does the new client
  // below.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(shed, kClients) << "clients waiting while descriptors ran out are closed, not left hanging";
  const int acceptors = static_cast<int>(mixed::connectionExecutors().size());
  EXPECT_GE(lines->count(), 1);
  // Each acceptor can fail on its own, so the bound grows with their number: four acceptors may
  // log at most eight lines.
  EXPECT_LE(lines->count(), 2 * acceptors) << "one line per acceptor's run, not one per retry";

  auto s = connectRaw();
  asio::write(s, asio::buffer(std::string("\x05\x01\x00", 3)));
  struct timeval tv = {3, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::array<std::uint8_t, 2> reply{};
  // A plain recv honours the three-second limit set above, so a listener that does not recover
  // from its back-off fails the test and does not hang it. MSG_WAITALL waits for both bytes.
  EXPECT_EQ(::recv(s.native_handle(), reply.data(), reply.size(), MSG_WAITALL), 2);
  EXPECT_EQ(reply, (std::array<std::uint8_t, 2>{5, 0}));
  log::setSink(nullptr);
}

TEST_F(MixedListenerTest, ClientsPastTheConnectionBudgetAreClosedAtOnce) {
  tunnel_.dial = false;
  auto& budget = ConnectionBudget::Global();
  const std::size_t before = budget.capacity();
  // The budget is shared by the whole process, so the limit is set relative to what is in use now:
  // exactly two more clients fit.
  budget.setCapacity(budget.inUse() + 2);
  auto handshake = [](tcp::socket& s) {
    asio::write(s, asio::buffer(std::vector<std::uint8_t>{5, 1, 0}));
    EXPECT_EQ(readN(s, 2), (std::vector<std::uint8_t>{5, 0}));
    asio::write(s, asio::buffer(std::vector<std::uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
    // Byte 1 of the SOCKS5 reply is the status, and 0 means success.
    EXPECT_EQ(readN(s, 10).at(1), 0);
  };
  // Two clients handed on to the tunnel keep their slots there.
  auto first = connectRaw();
  handshake(first);
  auto second = connectRaw();
  handshake(second);
  // Both connections must have arrived in the tunnel before the third client comes, so the refusal
  // shows that slots stay taken after the handshake.
  tunnel_.waitFor(2);
  auto refused = connectRaw();
  EXPECT_TRUE(closedByPeer(refused, std::chrono::milliseconds(3000)));
  // A connection that ends gives its slot back.
  {
    std::lock_guard lock(tunnel_.mu);
    // Dropping the parked connections is what ends them. The lock is needed because the event loop
    // writes to the same list.
    tunnel_.parked.clear();
  }
  std::optional<tcp::socket> admitted;
  // The slots may come back a little later, so this polls up to 50 times 20 ms, about a second. A
  // client connecting too early would be refused for the wrong reason.
  for (int i = 0; i < 50 && budget.inUse() >= budget.capacity(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  admitted.emplace(connectRaw());
  handshake(*admitted);
  // The capacity outlives this test, so the saved value goes back for the tests that follow.
  budget.setCapacity(before);
}

TEST(InboundPrefix, ContainsAndParse) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool inside;
  };
  const Case cases[] = {
      {"192.168.0.0/16", "192.168.44.1", true}, {"192.168.0.0/16", "192.169.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},           {"0.0.0.0/0", "8.8.8.8", true},
      {"127.0.0.1", "127.0.0.1", true},         {"172.16.0.0/12", "172.32.0.1", false},
  };
  for (const auto& c : cases) {
    auto p = inbound::Prefix::parse(c.prefix);
    ASSERT_TRUE(p.has_value()) << c.prefix;
    EXPECT_EQ(p->contains(asio::ip::make_address(c.ip)), c.inside) << c.prefix << " " << c.ip;
  }
  // An IPv4 address has 32 bits, so a length of 33 must be refused and not cut down to fit.
  EXPECT_FALSE(inbound::Prefix::parse("10.0.0.0/33").has_value());
  EXPECT_FALSE(inbound::Prefix::parse("nonsense").has_value());
}

}  // namespace
}  // namespace velmora::engine
