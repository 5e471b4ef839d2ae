// Throughput and handshake time of our VLESS client against references measured in the
// same run: v2ray's own client over the same v2ray VLESS+TLS server, and, for REALITY
// with Vision through the test node, a direct connection to the same target. Results
// are printed as ratios; nothing here asserts a speed. Every loop is bounded.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include <boost/asio/ssl.hpp>
#include <yaml-cpp/yaml.h>

#include "engine/constant/metadata.h"
#include "engine/transport/tls/openssl_conn.h"
#include "tools/nodes/tls/support.h"
#include "tools/nodes/vision/vless_node.h"
#include "engine/transport/vless/vless_adapter.h"

namespace velmora::test {
namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::size_t kBulk = 64u << 20;
constexpr int kHandshakes = 40;

asio::awaitable<Result<ConnPtr>> dialLoopback(std::string address) {
  auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (ec) co_return failf("dial {}: {}", address, ec.message());
  s.set_option(tcp::no_delay(true));
  co_return ConnPtr(std::make_unique<TcpConn>(std::move(s)));
}

// Sends `total` bytes and reads them back concurrently; seconds taken.
asio::awaitable<double> bulk(Conn& c, std::size_t total) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> out(256 * 1024, 0x5a), in(256 * 1024);
  auto start = Clock::now();
  auto w = [&]() -> asio::awaitable<void> {
    for (std::size_t sent = 0; sent < total;) {
      std::size_t n = std::min(out.size(), total - sent);
      auto [ec, k] = co_await asio::async_write(c, asio::buffer(out.data(), n), kTuple);
      if (ec) throw boost::system::system_error(ec, "write");
      sent += n;
    }
  };
  auto r = [&]() -> asio::awaitable<void> {
    for (std::size_t got = 0; got < total;) {
      auto [ec, k] = co_await c.async_read_some(asio::buffer(in), kTuple);
      if (ec) throw boost::system::system_error(ec, "read");
      got += k;
    }
  };
  co_await (w() && r());
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// Connect, send one byte, get it back: the time to a usable stream.
template <class Dial>
asio::awaitable<double> handshakes(Dial dial) {
  double total = 0;
  for (int i = 0; i < kHandshakes; ++i) {
    auto start = Clock::now();
    ConnPtr c = co_await dial();
    std::uint8_t b = 1;
    co_await asio::async_write(*c, asio::buffer(&b, 1), kTuple);
    co_await asio::async_read(*c, asio::buffer(&b, 1), kTuple);
    total += std::chrono::duration<double>(Clock::now() - start).count();
    c->close();
  }
  co_return total / kHandshakes;
}

// A TLS 1.3 echo target, so the inner traffic is what Vision copies directly.
class TlsEcho {
 public:
  explicit TlsEcho(const CertFiles& cert) : ctx_(asio::ssl::context::tls_server), acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(cert.cert.string());
    ctx_.use_private_key_file(cert.key.string(), asio::ssl::context::pem);
    SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_3_VERSION);
    asio::co_spawn(io_, loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsEcho() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    error_code ig;
    s.set_option(tcp::no_delay(true), ig);
    asio::ssl::stream<tcp::socket> t(std::move(s), ctx_);
    auto [hec] = co_await t.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await t.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(t, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
  }
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acc_;
  std::thread thread_;
};

asio::awaitable<ConnPtr> innerTls(ConnPtr c) {
  tls::ClientOptions o;
  o.serverName = "localhost";
  o.skipCertVerify = true;
  auto t = co_await tls::opensslHandshake(std::move(c), o);
  if (!t) throw std::runtime_error(t.error().message());
  co_return std::move(*t);
}

void report(const char* what, double ours, double reference, const char* better) {
  std::printf("%-48s ours %10.3f  reference %10.3f  ratio %.2f (%s)\n", what, ours, reference, ours / reference, better);
}

int run() {
  if (std::system("command -v v2ray >/dev/null 2>&1") != 0) {
    std::puts("v2ray is not installed; nothing to compare against");
    return 0;
  }
  TempDir dir;
  auto cert = makeSelfSigned(dir);
  EchoServers echo;
  std::uint16_t serverPort = freePort(), clientPort = freePort();
  std::string server = R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(serverPort) +
                       R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser +
                       R"("}],"decryption":"none"},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                       cert.cert.string() + R"(","keyFile":")" + cert.key.string() + R"("}]}}}],"outbounds":[{"protocol":"freedom"}]})";
  // v2ray as the client: a port forwarder to the echo target through the same server.
  std::string client = R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(clientPort) +
                       R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" + std::to_string(echo.tcpPort()) +
                       R"(,"network":"tcp"}}],"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                       std::to_string(serverPort) + R"(,"users":[{"id":")" + kUser +
                       R"(","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true}}}]})";
  Child v2server({"v2ray", "-config", dir.file("server.json", server).string()}, dir.path() / "server.log");
  Child v2client({"v2ray", "-config", dir.file("client.json", client).string()}, dir.path() / "client.log");
  if (!waitForPort(serverPort) || !waitForPort(clientPort)) {
    std::puts("v2ray did not start");
    return 1;
  }

  auto adapter = vless::buildAdapter(YAML::Load(std::string("{name: bench, type: vless, server: 127.0.0.1, port: ") + std::to_string(serverPort) +
                                                ", uuid: " + kUser + ", tls: true, servername: localhost, skip-cert-verify: true}"),
                                     dialLoopback);
  Metadata m;
  m.DstIP = asio::ip::make_address("127.0.0.1");
  m.DstPort = echo.tcpPort();
  auto ours = [&]() -> asio::awaitable<ConnPtr> {
    auto c = co_await (*adapter)->DialContext(m);
    if (!c) throw std::runtime_error(c.error().message());
    co_return std::move(*c);
  };
  auto theirs = [&]() -> asio::awaitable<ConnPtr> {
    auto c = co_await dialLoopback("127.0.0.1:" + std::to_string(clientPort));
    co_return std::move(*c);
  };


  // REALITY with Vision through the test node, to the same echo target.
  RealityServerConfig rc;
  rc.privateKey.fill(0x22);
  rc.shortIds = {""};
  rc.decoyPort = 1;
  auto id = vless::userId("example");
  vision::Uuid user;
  std::copy(id.begin(), id.end(), user.begin());
  auto stats = std::make_shared<NodeStats>();
  RealityTestServer node(rc, vlessNode(user, stats));
  auto reality = vless::buildAdapter(
      YAML::Load("{name: r, type: vless, server: 127.0.0.1, port: " + std::to_string(node.port()) +
                 ", uuid: example, tls: true, flow: xtls-rprx-vision, servername: www.example.com, client-fingerprint: chrome,"
                 " reality-opts: {public-key: D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA, support-x25519mlkem768: true}}"),
      dialLoopback);
  TlsEcho tlsEcho(cert);
  Metadata tm = m;
  tm.DstPort = tlsEcho.port();
  auto viaReality = [&]() -> asio::awaitable<ConnPtr> {
    auto c = co_await (*reality)->DialContext(tm);
    if (!c) throw std::runtime_error(c.error().message());
    co_return co_await innerTls(std::move(*c));
  };
  auto directTls = [&]() -> asio::awaitable<ConnPtr> {
    auto c = co_await dialLoopback("127.0.0.1:" + std::to_string(tlsEcho.port()));
    co_return co_await innerTls(std::move(*c));
  };

  auto measure = [&](auto dial) {
    return runAsync<std::pair<double, double>>(
        [&]() -> asio::awaitable<std::pair<double, double>> {
          double hs = co_await handshakes(dial);
          ConnPtr c = co_await dial();
          double secs = co_await bulk(*c, kBulk);
          co_return std::pair{hs, static_cast<double>(kBulk) / secs / (1 << 20)};
        },
        std::chrono::seconds(240));
  };
  // Rounds alternate between the contenders so load from elsewhere on the machine falls
  // on both alike; the median of the rounds is reported.
  constexpr int kRounds = 5;
  std::vector<double> hsOurs, mbOurs, hsTheirs, mbTheirs, hsReality, mbReality, hsDirect, mbDirect;
  for (int round = 0; round < kRounds; ++round) {
    auto a = measure(ours);
    auto b = measure(theirs);
    auto c = measure(viaReality);
    auto d = measure(directTls);
    hsOurs.push_back(a.first), mbOurs.push_back(a.second);
    hsTheirs.push_back(b.first), mbTheirs.push_back(b.second);
    hsReality.push_back(c.first), mbReality.push_back(c.second);
    hsDirect.push_back(d.first), mbDirect.push_back(d.second);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("bulk: %zu MiB each way, handshakes: %d, rounds: %d (medians)\n", kBulk >> 20, kHandshakes, kRounds);
  report("VLESS+TLS throughput MiB/s (vs v2ray client)", median(mbOurs), median(mbTheirs), "higher is better, goal >= 1.2");
  report("VLESS+TLS time to first byte ms (vs v2ray client)", median(hsOurs) * 1000, median(hsTheirs) * 1000, "lower is better, goal <= 1.0");
  report("REALITY+Vision, inner TLS, MiB/s (vs direct TLS)", median(mbReality), median(mbDirect), "higher is better, goal >= 0.8");
  report("REALITY+Vision, inner TLS, first byte ms (vs direct)", median(hsReality) * 1000, median(hsDirect) * 1000, "lower is better");
  std::printf("node streams through Vision: %d, of which direct copy both ways: %d\n", stats->visionStreams.load(), stats->directBoth.load());
  return 0;
}

}  // namespace
}  // namespace velmora::test

int main() {
  try {
    return velmora::test::run();
  } catch (const std::exception& e) {
    std::cerr << "bench failed: " << e.what() << "\n";
    return 1;
  }
}
