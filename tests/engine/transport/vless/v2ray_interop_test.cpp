// VLESS against Debian's v2ray running as the server: plain TCP, TLS with a certificate
// made for the run, WebSocket, HTTP/2 and the HTTP request disguise, each reaching loopback echo targets. This server
// version reads no WebSocket early data, so early data is checked against the local
// upgrade server in ws_test.cpp instead.
#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "engine/transport/tls/openssl_conn.h"
#include "engine/transport/vless/vless.h"
#include "engine/transport/vless/ws.h"
#include "engine/transport/vless/vless_adapter.h"
#include "engine/constant/metadata.h"
#include <yaml-cpp/yaml.h>
#include "tools/nodes/tls/support.h"

namespace velmora::test {
namespace {

using namespace engine;

// Runs the client against a real v2ray process and checks bulk streams, datagrams, cancellation
// and the texts of failed connects. The fixture starts one server per suite with an inbound for
// each transport, and skips the tests where v2ray is not installed. The earlier tests build the
// layers by hand with transport() and vless::makeConn; the later ones pass YAML entries through
// adapterFor(), which exercises the whole outbound. In both cases v2ray connects on to the echo
// servers, and echoThrough() compares what returns. This id is the one user the server accepts.
constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The values index the table in transportName, so both must keep the same order.
enum class Transport { Tcp, Tls, Ws, WsTls };

// Six distinct ports: the system may hand a port it just handed out and saw closed again,
// so every probe stays open until all are picked.
struct Ports {
  // The probes close when the constructor returns, which leaves the ports free for v2ray to bind.
  Ports() {
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
    for (std::uint16_t* port : {&tcp, &tls, &ws, &wsTls, &http, &h2}) {
      held.push_back(std::make_unique<asio::ip::tcp::acceptor>(
          io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
      *port = held.back()->local_endpoint().port();
    }
  }
  std::uint16_t tcp = 0, tls = 0, ws = 0, wsTls = 0, http = 0, h2 = 0;
};

class V2rayServer : public ::testing::Test {
 protected:
  // Runs once for each suite, so V2rayTcp, a suite of its own, starts its own server. An early
  // return leaves server_ null, and SetUp turns that into a skip.
  static void SetUpTestSuite() {
    if (std::system("command -v v2ray >/dev/null 2>&1") != 0) return;
    dir_ = new TempDir();
    cert_ = makeSelfSigned(*dir_);
    ports_ = new Ports();
    // Wraps stream settings, given as a JSON object, into a VLESS inbound on loopback. The text is
    // joined without escaping, so the arguments must already be valid JSON.
    auto inbound = [](std::uint16_t port, const std::string& stream) {
      return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
             R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser +
             R"("}],"decryption":"none"},"streamSettings":)" + stream + "}";
    };
    std::string tlsSettings = R"({"certificates":[{"certificateFile":")" + cert_.cert.string() + R"(","keyFile":")" +
                              cert_.key.string() + R"("}]})";
    // The paths and host names here are repeated on the client side: /vl for WebSocket, /x for the
    // HTTP disguise, a.example with /h2 for HTTP/2. The freedom outbound connects straight to the
    // requested destination.
    std::string config =
        R"({"log":{"loglevel":"debug"},"inbounds":[)" + inbound(ports_->tcp, R"({"network":"tcp"})") + "," +
        inbound(ports_->tls, R"({"network":"tcp","security":"tls","tlsSettings":)" + tlsSettings + "}") + "," +
        inbound(ports_->ws, R"({"network":"ws","wsSettings":{"path":"/vl"}})") + "," +
        inbound(
            ports_->http,
            R"({"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/x"]},"response":{}}}})") +
        "," +
        inbound(ports_->h2, R"({"network":"http","security":"tls","tlsSettings":)" + tlsSettings +
                                R"(,"httpSettings":{"host":["a.example"],"path":"/h2"}})") +
        "," +
        inbound(ports_->wsTls, R"({"network":"ws","security":"tls","tlsSettings":)" + tlsSettings +
                                   R"(,"wsSettings":{"path":"/vl"}})") +
        R"(],"outbounds":[{"protocol":"freedom"}]})";
    auto cfg = dir_->file("v2ray.json", config);
    server_ = new Child({"v2ray", "-config", cfg.string()}, dir_->path() / "v2ray.log");
    // Starting the process does not mean it listens yet. Waiting for all six ports keeps the first
    // test from being refused, and a bad configuration shows up here together with the server's
    // log.
    for (auto p : {ports_->tcp, ports_->tls, ports_->ws, ports_->wsTls, ports_->http, ports_->h2})
      ASSERT_TRUE(waitForPort(p)) << readFile(dir_->path() / "v2ray.log");
  }
  static void TearDownTestSuite() {
    // The log is printed only after a failure, and just its first 20000 characters, because the
    // debug level writes a lot.
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && dir_) {
      std::cerr << "v2ray log:\n" << readFile(dir_->path() / "v2ray.log").substr(0, 20000);
    }
    // The server goes first, since its configuration, certificate and log are in the directory
    // removed last.
    delete server_;
    delete ports_;
    delete dir_;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "v2ray is not installed";
  }

  // Builds the layers from the inside out: TCP, then TLS, then WebSocket, each taking over the
  // connection below and handing back a new one. Errors are thrown, so the caller gets a usable
  // connection or none.
  static asio::awaitable<ConnPtr> transport(Transport t) {
    std::uint16_t port = t == Transport::Tcp   ? ports_->tcp
                         : t == Transport::Tls ? ports_->tls
                         : t == Transport::Ws  ? ports_->ws
                                               : ports_->wsTls;
    ConnPtr c = co_await dialTcp(port);
    if (t == Transport::Tls || t == Transport::WsTls) {
      tls::ClientOptions o;
      o.serverName = "localhost";
      // The server's certificate is self-signed, so the usual check would refuse it.
      o.skipCertVerify = true;
      // The WebSocket upgrade is an HTTP/1.1 request, so the client must not leave room for h2 to
      // be negotiated.
      if (t == Transport::WsTls) o.alpn = {"http/1.1"};
      auto r = co_await tls::opensslHandshake(std::move(c), o);
      if (!r) throw std::runtime_error(r.error().message());
      c = std::move(*r);
    }
    if (t == Transport::Ws || t == Transport::WsTls) {
      vless::WsOptions w;
      w.host = "localhost";
      w.path = "/vl";
      auto r = co_await vless::wsConnect(std::move(c), w);
      if (!r) throw std::runtime_error(r.error().message());
      c = std::move(*r);
    }
    co_return c;
  }

  // Static because the suite-wide set-up has no fixture object; echo_ below is created anew for
  // each test.
  static TempDir* dir_;
  static CertFiles cert_;
  static Ports* ports_;
  static Child* server_;
  EchoServers echo_;
};
TempDir* V2rayServer::dir_ = nullptr;
CertFiles V2rayServer::cert_;
Ports* V2rayServer::ports_ = nullptr;
Child* V2rayServer::server_ = nullptr;

// The same seed gives the same bytes on every run and platform, since the standard fixes the
// output of mt19937. A test can therefore call this again instead of keeping the data.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Writes `data` and reads the same amount back concurrently, as a relay would.
asio::awaitable<std::vector<std::uint8_t>> echoThrough(Conn& c, const std::vector<std::uint8_t>& data) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> back(data.size());
  auto writer = [&]() -> asio::awaitable<error_code> {
    for (std::size_t off = 0; off < data.size();) {
      // 20000 bytes is more than the 16384 a TLS record holds, so a chunk spans records. 3 MiB
      // makes 157 full chunks and a last one of 5728 bytes.
      std::size_t n = std::min<std::size_t>(data.size() - off, 20000);
      auto [ec, w] = co_await asio::async_write(c, asio::buffer(data.data() + off, n), kTuple);
      if (ec) co_return ec;
      off += n;
    }
    co_return error_code{};
  };
  // Waits for the full amount, so a stream that ends early comes out as an error and not as a
  // short result.
  auto reader = [&]() -> asio::awaitable<error_code> {
    auto [ec, n] = co_await asio::async_read(c, asio::buffer(back), kTuple);
    co_return ec;
  };
  // Errors are returned and not thrown, so a failed write does not cancel the reader; this waits
  // until both are done. If both failed, the write error is the one reported.
  auto [wec, rec] = co_await (writer() && reader());
  if (wec) throw boost::system::system_error(wec, "write");
  if (rec) throw boost::system::system_error(rec, "read");
  co_return back;
}

// Gives readable test names; googletest allows only letters, digits and underscores in them.
std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  static const char* names[] = {"Tcp", "Tls", "Ws", "WsOverTls"};
  return names[static_cast<int>(info.param)];
}

class V2rayTcp : public V2rayServer, public ::testing::WithParamInterface<Transport> {};

// 3 MiB each way over one connection, on each of the four transports.
TEST_P(V2rayTcp, RelaysABulkStreamBothWays) {
  auto data = randomBytes(3 << 20, 7);
  auto port = echo_.tcpPort();
  auto back = runAsync<std::vector<std::uint8_t>>([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    ConnPtr raw = co_await transport(GetParam());
    PacketAddr dst;
    dst.host = "127.0.0.1";
    dst.port = port;
    auto c = vless::makeConn(std::move(raw), {vless::userId(kUser), "", vless::Command::Tcp, dst});
    if (!c) throw std::runtime_error(c.error().message());
    co_return co_await echoThrough(**c, data);
  });
  EXPECT_TRUE(back == data);
}

INSTANTIATE_TEST_SUITE_P(Transports, V2rayTcp,
                         ::testing::Values(Transport::Tcp, Transport::Tls, Transport::Ws, Transport::WsTls),
                         transportName);

TEST_F(V2rayServer, ReadBeforeWriteStillSendsTheHeader) {
  // A server-speaks-first exchange: the reader goes first, the header must leave anyway,
  // and the echo comes back after our later write.
  auto port = echo_.tcpPort();
  auto got = runAsync<std::string>([&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    ConnPtr raw = co_await transport(Transport::Tcp);
    PacketAddr dst;
    dst.host = "localhost";  // a name: the server resolves it
    dst.port = port;
    auto c = vless::makeConn(std::move(raw), {vless::userId(kUser), "", vless::Command::Tcp, dst});
    char buf[5] = {};
    // On the left of && and therefore started first, so its read is pending before anything has
    // been written.
    auto reader = [&]() -> asio::awaitable<void> { co_await asio::async_read(**c, asio::buffer(buf), kTuple); };
    auto writer = [&]() -> asio::awaitable<void> {
      // The pause leaves the header time to go out with no payload to carry it. If the header were
      // sent only with the first write, this would still deliver "hello" later, so the read's part
      // is the early start.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(400));
      co_await t.async_wait(kTuple);
      co_await asio::async_write(**c, asio::buffer("hello", 5), kTuple);
    };
    co_await (reader() && writer());
    co_return std::string(buf, 5);
  });
  EXPECT_EQ(got, "hello");
}

TEST_F(V2rayServer, PendingReadIsCancellable) {
  auto port = echo_.tcpPort();
  auto which = runAsync<std::size_t>([&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    ConnPtr raw = co_await transport(Transport::WsTls);
    PacketAddr dst{asio::ip::make_address("127.0.0.1"), "", port};
    auto c = vless::makeConn(std::move(raw), {vless::userId(kUser), "", vless::Command::Tcp, dst});
    // One byte goes round first, so the VLESS headers of both directions are through and the next
    // read waits for payload alone.
    co_await asio::async_write(**c, asio::buffer("x", 1), kTuple);
    char b[1];
    co_await asio::async_read(**c, asio::buffer(b), kTuple);
    // Nothing more will come: only cancellation ends the next read.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    // use_awaitable matters here: || takes the first operand that finishes without throwing, and a
    // read that fails at once must not count as the winner. The operator also waits for the loser
    // to finish, so a read that ignored cancellation would hang this test. Index 1 is the timer.
    auto r =
        co_await ((*c)->async_read_some(asio::buffer(b), asio::use_awaitable) || t.async_wait(asio::use_awaitable));
    co_return r.index();
  });
  EXPECT_EQ(which, 1u);
}

// The id is derived from a text and is well-formed, but it is not among the server's clients.
TEST_F(V2rayServer, UnknownUserGetsNoStream) {
  auto port = echo_.tcpPort();
  auto ec = runAsync<error_code>([&]() -> asio::awaitable<error_code> {
    ConnPtr raw = co_await transport(Transport::Tcp);
    PacketAddr dst;
    dst.host = "127.0.0.1";
    dst.port = port;
    auto c = vless::makeConn(std::move(raw), {vless::userId("someone else"), "", vless::Command::Tcp, dst});
    // The result is ignored because a write can succeed locally before the server has looked at
    // the id; the refusal shows on the read.
    co_await asio::async_write(**c, asio::buffer("ping", 4), kTuple);
    char buf[4];
    auto [rec, n] = co_await asio::async_read(**c, asio::buffer(buf), kTuple);
    co_return rec;
  });
  EXPECT_TRUE(ec) << "the server must not relay for an unknown id";
}

// One message is far larger than its neighbours, so a mix-up of boundaries would show. Each reply
// is read before the next write, which keeps the order fixed.
TEST_F(V2rayServer, XudpCarriesDatagramsWithTheirAddresses) {
  auto port = echo_.udpPort();
  auto results = runAsync<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    ConnPtr raw = co_await transport(Transport::Tcp);
    auto pc = vless::makeXudpPacketConn(std::move(raw), vless::userId(kUser), "");
    if (!pc) throw std::runtime_error(pc.error().message());
    PacketAddr to;
    to.ip = asio::ip::make_address("127.0.0.1");
    to.port = port;
    std::vector<std::string> out;
    for (std::string msg : {std::string("first"), std::string(1400, 'x'), std::string("third")}) {
      auto ec = co_await (*pc)->writePacket({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()}, to);
      if (ec) throw boost::system::system_error(ec, "writePacket");
      std::vector<std::uint8_t> buf(2048);
      auto r = co_await (*pc)->readPacket(buf);
      if (r.ec) throw boost::system::system_error(r.ec, "readPacket");
      out.emplace_back(reinterpret_cast<char*>(buf.data()), r.size);
      // The port is what tells that the sender's address came through with the payload.
      if (r.from.port != port) throw std::runtime_error("reply without the sender's port");
    }
    co_return out;
  });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "first");
  EXPECT_EQ(results[1], std::string(1400, 'x'));
  EXPECT_EQ(results[2], "third");
}

// The loopback dialer the outbound factory would hand over.
asio::awaitable<Result<ConnPtr>> loopbackDial(std::string address) {
  // The last colon separates the port, which also holds for a bracketed IPv6 address. The host
  // part is not used for connecting, but the full address stays in the error text, which
  // ConnectFailuresNameTheNode looks for.
  auto colon = address.rfind(':');
  auto port = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (ec) co_return failf("dial {}: {}", address, ec.message());
  co_return ConnPtr(std::make_unique<TcpConn>(std::move(s)));
}

// Throws when the entry is refused, so a test that is about connecting does not go on with a
// missing adapter.
ProxyAdapterPtr adapterFor(const std::string& yaml) {
  auto a = vless::buildAdapter(YAML::Load(yaml), loopbackDial);
  if (!a) throw std::runtime_error(a.error().message());
  return *a;
}

// Each adapter carries a stream and then a datagram, which shows that one adapter can open several
// connections. The entries must agree with the inbounds set up by the fixture, for example path
// /vl for WebSocket and /x for the HTTP disguise.
TEST_F(V2rayServer, AdapterCarriesTcpAndUdpThroughTheNode) {
  std::string common = std::string("{name: node, type: vless, server: 127.0.0.1, uuid: ") + kUser + ", udp: true, ";
  std::vector<ProxyAdapterPtr> adapters = {
      adapterFor(common + "port: " + std::to_string(ports_->tcp) + "}"),
      adapterFor(common + "port: " + std::to_string(ports_->wsTls) +
                 ", tls: true, servername: localhost, skip-cert-verify: true, network: ws, ws-opts: {path: /vl}}"),
      adapterFor(common + "port: " + std::to_string(ports_->http) +
                 ", network: http, http-opts: {method: GET, path: [/x], headers: {Host: [a.example, b.example]}}}"),
      adapterFor(common + "port: " + std::to_string(ports_->h2) +
                 ", tls: true, servername: localhost, skip-cert-verify: true, network: h2, h2-opts: {host: "
                 "[a.example], path: /h2}}"),
  };
  auto tcpPort = echo_.tcpPort(), udpPort = echo_.udpPort();
  for (auto& adapter : adapters) {
    // 200000 bytes are exactly ten of echoThrough's chunks.
    auto data = randomBytes(200000, 3);
    auto [back, reply] = runAsync<std::pair<std::vector<std::uint8_t>, std::string>>(
        [&]() -> asio::awaitable<std::pair<std::vector<std::uint8_t>, std::string>> {
          Metadata m;
          m.Host = "localhost";
          m.DstPort = tcpPort;
          auto c = co_await adapter->DialContext(m);
          if (!c) throw std::runtime_error(c.error().message());
          auto echoed = co_await echoThrough(**c, data);
          // The same Metadata is turned into a UDP request. The host name is cleared so that the
          // destination is given by the address alone.
          m.NetWork = NetWork::UDP;
          m.Host.clear();
          m.DstIP = asio::ip::make_address("127.0.0.1");
          m.DstPort = udpPort;
          auto pc = co_await adapter->ListenPacketContext(m);
          if (!pc) throw std::runtime_error(pc.error().message());
          PacketAddr to{m.DstIP, "", udpPort};
          std::string msg = "datagram";
          co_await (*pc)->writePacket({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()}, to);
          std::vector<std::uint8_t> buf(100);
          auto r = co_await (*pc)->readPacket(buf);
          if (r.ec) throw boost::system::system_error(r.ec, "readPacket");
          co_return std::pair{echoed, std::string(reinterpret_cast<char*>(buf.data()), r.size)};
        });
    EXPECT_TRUE(back == data);
    EXPECT_EQ(reply, "datagram");
  }
}

// The connections fail before a VLESS request matters, so `uuid: x` will do. Only a part of each
// message is compared: the port in the first one changes between runs, and the system's own error
// text follows it. The pinned case uses 64 hex digits, the length of a SHA-256 value, so it is
// well-formed and fails in the comparison.
TEST_F(V2rayServer, ConnectFailuresNameTheNode) {
  std::uint16_t closed = freePort();
  struct Case {
    std::string yaml, contains;
  } cases[] = {
      {"{name: gone, type: vless, server: 127.0.0.1, port: " + std::to_string(closed) + ", uuid: x}",
       "gone connect error: dial 127.0.0.1:"},
      // v2ray's certificate is self-signed: ordinary verification must refuse it.
      {"{name: strict, type: vless, server: 127.0.0.1, port: " + std::to_string(ports_->tls) +
           ", uuid: x, tls: true, servername: localhost}",
       "strict connect error: tls: certificate verify failed"},
      {"{name: pinned, type: vless, server: 127.0.0.1, port: " + std::to_string(ports_->tls) +
           ", uuid: x, tls: true, servername: localhost, fingerprint: '" + std::string(64, 'a') + "'}",
       "pinned connect error: tls: certificate fingerprint mismatch"},
      {"{name: g, type: vless, server: 127.0.0.1, port: 1, uuid: x, network: grpc}",
       "g connect error: the grpc transport is not supported yet"},

  };
  for (const auto& c : cases) {
    auto adapter = adapterFor(c.yaml);
    auto err = runAsync<std::string>([&]() -> asio::awaitable<std::string> {
      Metadata m;
      m.Host = "localhost";
      m.DstPort = 80;
      auto r = co_await adapter->DialContext(m);
      // "connected" contains none of the expected texts, so an unexpected success fails the check
      // below and is printed.
      co_return r ? std::string("connected") : r.error().message();
    });
    EXPECT_NE(err.find(c.contains), std::string::npos) << err;
  }
}

// An HTTP/2 connection window starts at 65535 bytes, so 6 MiB can only go up if the sender pauses
// and resumes as the server's WINDOW_UPDATE frames arrive. The echo has to be read meanwhile,
// which is why echoThrough runs both directions at once.
TEST_F(V2rayServer, H2CarriesABulkStreamUnderFlowControl) {
  auto adapter = adapterFor(std::string("{name: h, type: vless, server: 127.0.0.1, uuid: ") + kUser +
                            ", port: " + std::to_string(ports_->h2) +
                            ", tls: true, skip-cert-verify: true, servername: localhost, network: h2, h2-opts: {host: "
                            "[a.example], path: /h2}}");
  auto data = randomBytes(6 << 20, 11);
  auto port = echo_.tcpPort();
  auto back = runAsync<std::vector<std::uint8_t>>([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    Metadata m;
    m.DstIP = asio::ip::make_address("127.0.0.1");
    m.DstPort = port;
    auto c = co_await adapter->DialContext(m);
    if (!c) throw std::runtime_error(c.error().message());
    co_return co_await echoThrough(**c, data);
  });
  EXPECT_TRUE(back == data);
}

TEST_F(V2rayServer, H2RequestToAnotherPathIsRefused) {
  // The request goes out without waiting for the answer, so the refusal shows on the read.
  auto adapter = adapterFor(std::string("{name: h, type: vless, server: 127.0.0.1, uuid: ") + kUser +
                            ", port: " + std::to_string(ports_->h2) +
                            ", tls: true, skip-cert-verify: true, servername: localhost, network: h2, h2-opts: {host: "
                            "[a.example], path: /other}}");
  auto port = echo_.tcpPort();
  auto ec = runAsync<error_code>([&]() -> asio::awaitable<error_code> {
    Metadata m;
    m.DstIP = asio::ip::make_address("127.0.0.1");
    m.DstPort = port;
    // Succeeds although the path is wrong, so the test treats a failure here as an error of its
    // own and not as the refusal it is looking for.
    auto c = co_await adapter->DialContext(m);
    if (!c) throw std::runtime_error(c.error().message());
    co_await asio::async_write(**c, asio::buffer("ping", 4), kTuple);
    char b[4];
    auto [rec, n] = co_await asio::async_read(**c, asio::buffer(b), kTuple);
    co_return rec;
  });
  // Either outcome is a refusal: an error answer to the request, or a stream that ends without
  // data.
  EXPECT_TRUE(ec == asio::error::connection_refused || ec == asio::error::eof) << ec.message();
}

// The entry does not set skip-cert-verify, and the `strict` case above shows that this self-signed
// certificate is refused by ordinary verification. A matching fingerprint must therefore be enough
// on its own.
TEST_F(V2rayServer, PinnedCertificateIsAcceptedWithoutChainCheck) {
  // SHA-256 of the server's certificate, as `fingerprint` carries it.
  std::string cmd = "openssl x509 -in " + cert_.cert.string() + " -noout -fingerprint -sha256 | cut -d= -f2 > " +
                    (dir_->path() / "fp").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string fp = readFile(dir_->path() / "fp");
  // Cuts the line end that the shell command leaves: for "AB:CD\n" the last other character is at
  // 4, so erasing starts at 5. A newline would otherwise end up inside the quoted YAML value.
  fp.erase(fp.find_last_not_of("\n") + 1);
  auto adapter = adapterFor(std::string("{name: p, type: vless, server: 127.0.0.1, uuid: ") + kUser +
                            ", port: " + std::to_string(ports_->tls) +
                            ", tls: true, servername: localhost, fingerprint: '" + fp + "'}");
  auto port = echo_.tcpPort();
  auto back = runAsync<std::vector<std::uint8_t>>([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    Metadata m;
    m.DstIP = asio::ip::make_address("127.0.0.1");
    m.DstPort = port;
    auto c = co_await adapter->DialContext(m);
    if (!c) throw std::runtime_error(c.error().message());
    // The temporary lives until the whole co_await expression has finished, which covers the
    // reference echoThrough keeps to it.
    co_return co_await echoThrough(**c, randomBytes(1000, 1));
  });
  EXPECT_TRUE(back == randomBytes(1000, 1));
}

}  // namespace
}  // namespace velmora::test
