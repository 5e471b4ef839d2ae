// Throughput and handshake time of our VLESS client against references measured in the
// same run: v2ray's own client over the same v2ray VLESS+TLS server, and, for REALITY
// with Vision through the test node, a direct connection to the same target. Results
// are printed as ratios; nothing here asserts a speed. Every loop is bounded.
//
// Through the mixed port (what a user gets): the real daemon with a VLESS+TLS node (the
// same v2ray server), a REALITY+Vision node (the test node) and a Hysteria 2 node (the
// test server), each dialled through SOCKS5 against the reference that fits: v2ray's
// client behind its own SOCKS5 port for VLESS+TLS, DIRECT through the same mixed port
// for the others (TLS to the TLS target for REALITY). The Hysteria 2 figure opens a
// stream on a QUIC connection already up.
//
// The app's TLS inside the REALITY tunnel and straight to the TLS target is our OpenSSL
// client; BENCH_APP_TLS=system makes it a plain OpenSSL client on this machine's
// configuration instead (whose preferred key share may be a slow curve).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>

#include <pthread.h>
#include <sched.h>

#include <boost/asio/ssl.hpp>
#include <yaml-cpp/yaml.h>

#include "engine/constant/metadata.h"
#include "engine/transport/tls/hello_keys.h"
#include "engine/transport/tls/openssl_conn.h"
#include "tools/nodes/tls/support.h"
#include "tools/nodes/vision/vless_node.h"
#include "engine/transport/vless/vless_adapter.h"

#ifdef VELMORA_CORE_BIN
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "tests/bench/mixed/loopback_load.h"
#include "tools/nodes/hysteria2/test_server.h"
#include "tests/integration/daemon/harness.h"
#endif

namespace velmora::test {
namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
std::size_t gBulk = 64u << 20;
int gHandshakes = 40;

asio::awaitable<Result<ConnPtr>> dialLoopback(std::string address) {
  auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (ec) co_return failf("dial {}: {}", address, ec.message());
  // The handshake test sends a single byte, which Nagle's algorithm could otherwise hold back and
  // so distort the time.
  s.set_option(tcp::no_delay(true));
  co_return ConnPtr(std::make_unique<TcpConn>(std::move(s)));
}

// Sends `total` bytes and reads them back concurrently; seconds taken.
asio::awaitable<double> bulk(Conn& c, std::size_t total) {
  using namespace asio::experimental::awaitable_operators;
  // Two buffers are needed because the write and the read are in flight at the same time. The
  // contents are not compared; only byte counts matter.
  std::vector<std::uint8_t> out(256 * 1024, 0x5a), in(256 * 1024);
  auto start = Clock::now();
  auto w = [&]() -> asio::awaitable<void> {
    for (std::size_t sent = 0; sent < total;) {
      // The last chunk is shortened so that exactly total bytes go out. For 64 MiB and 256 KiB
      // buffers that makes 256 full writes.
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
  // Both directions have to run together: the target echoes while it receives, and sending
  // everything before reading could fill the buffers both ways and stall. If one side throws, the
  // operator cancels the other and the error reaches the caller.
  co_await (w() && r());
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// Connect, send one byte, get it back: the time to a usable stream.
template <class Dial>
asio::awaitable<double> handshakes(Dial dial) {
  double total = 0;
  for (int i = 0; i < gHandshakes; ++i) {
    auto start = Clock::now();
    ConnPtr c = co_await dial();
    std::uint8_t b = 1;
    co_await asio::async_write(*c, asio::buffer(&b, 1), kTuple);
    co_await asio::async_read(*c, asio::buffer(&b, 1), kTuple);
    total += std::chrono::duration<double>(Clock::now() - start).count();
    c->close();
  }
  co_return total / gHandshakes;
}

// A TLS 1.3 echo target, so the inner traffic is what Vision copies directly.
class TlsEcho {
 public:
  explicit TlsEcho(const CertFiles& cert)
      : ctx_(asio::ssl::context::tls_server), acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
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
    // A failure to set the option is ignored, since it affects speed but not correctness.
    error_code ig;
    s.set_option(tcp::no_delay(true), ig);
    asio::ssl::stream<tcp::socket> t(std::move(s), ctx_);
    auto [hec] = co_await t.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await t.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      // Exactly the n bytes just read are written back before the next read, so order is kept and
      // one buffer is enough.
      auto [wec, wn] = co_await asio::async_write(t, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
  }
  // Must stay ahead of the acceptor, because members are built in declaration order and the
  // acceptor is constructed from it.
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acc_;
  std::thread thread_;
};

// The app's own TLS as an OpenSSL program on this machine makes it: a context of its own
// per connection and the system's configuration as it is (BENCH_APP_TLS=system).
class SystemTlsConn final : public Conn {
 public:
  SystemTlsConn(ConnPtr inner, asio::ssl::context& ctx) : inner_(std::move(inner)), stream_(*inner_, ctx) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }
  asio::ssl::stream<Conn&>& stream() { return stream_; }

 protected:
  void readSome(asio::mutable_buffer b, IoHandler h) override { stream_.async_read_some(b, std::move(h)); }
  void writeSome(asio::const_buffer b, IoHandler h) override { stream_.async_write_some(b, std::move(h)); }

 private:
  ConnPtr inner_;
  asio::ssl::stream<Conn&> stream_;
};

bool systemAppTls() {
  static const bool system = std::getenv("BENCH_APP_TLS") && std::string(std::getenv("BENCH_APP_TLS")) == "system";
  return system;
}

// The app's TLS handshake inside the tunnel (or straight to the target): our OpenSSL
// client by default.
asio::awaitable<ConnPtr> innerTls(ConnPtr c) {
  if (systemAppTls()) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_verify_mode(asio::ssl::verify_none);
    auto conn = std::make_unique<SystemTlsConn>(std::move(c), *ctx);
    SSL_set_tlsext_host_name(conn->stream().native_handle(), "localhost");
    auto [ec] = co_await conn->stream().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (ec) throw std::runtime_error("app tls: " + ec.message());
    // The context lives as long as the connection's stream uses it.
    struct Owning final : Conn {
      Owning(std::unique_ptr<SystemTlsConn> c, std::shared_ptr<asio::ssl::context> x)
          : ctx(std::move(x)), conn(std::move(c)) {}
      executor_type get_executor() override { return conn->get_executor(); }
      void close() override { conn->close(); }
      void readSome(asio::mutable_buffer b, IoHandler h) override { conn->async_read_some(b, std::move(h)); }
      void writeSome(asio::const_buffer b, IoHandler h) override { conn->async_write_some(b, std::move(h)); }
      std::shared_ptr<asio::ssl::context> ctx;
      std::unique_ptr<SystemTlsConn> conn;
    };
    co_return std::make_unique<Owning>(std::move(conn), std::move(ctx));
  }
  tls::ClientOptions o;
  o.serverName = "localhost";
  o.skipCertVerify = true;
  auto t = co_await tls::opensslHandshake(std::move(c), o);
  if (!t) throw std::runtime_error(t.error().message());
  co_return std::move(*t);
}

#ifdef VELMORA_CORE_BIN
// The daemon, started with `document` on a mixed port of its own.
struct Daemon {
  velmora::testing::TempDir tmp;
  std::unique_ptr<velmora::testing::Process> process;
  int mixedPort = 0;

  bool start(const std::string& document) {
    process = std::make_unique<velmora::testing::Process>(
        VELMORA_CORE_BIN, std::vector<std::string>{"--home", (tmp.path() / "home").string()},
        std::vector<std::pair<std::string, std::string>>{{"VELMORA_REGISTRY_DIR", (tmp.path() / "registry").string()},
                                                         {"XDG_CONFIG_HOME", (tmp.path() / "xdg").string()}});
    velmora::bench::endChildrenOnSignal(process->pid());
    auto banner = process->readLine(std::chrono::seconds(10));
    if (!banner) return false;
    const auto b = nlohmann::json::parse(*banner);
    const nlohmann::json body = {{"configYaml", document},
                                 {"mode", "rule"},
                                 {"mixedPort", velmora::testing::freeLoopbackPort()},
                                 {"enableSystemProxy", false}};
    auto started =
        velmora::testing::httpRequest(b["port"], "POST", "/start", {{"X-Velmora-Token", b["token"]}}, body.dump());
    if (!started || started->status != 200) {
      std::fprintf(stderr, "daemon: /start failed: %s\n", started ? started->body.c_str() : "no answer");
      return false;
    }
    mixedPort = nlohmann::json::parse(started->body)["mixedPort"];
    return velmora::bench::waitAccepting(mixedPort, 5000);
  }
};

// From opening a SOCKS5 connection at `proxyPort` to `targetPort` until one byte came
// back, averaged over the dials; with `tls` the app's TLS handshake comes first (the
// target is a TLS echo). Negative when a dial failed.
double firstByteVia(int proxyPort, int targetPort, bool tls) {
  return runAsync<double>(
      [&]() -> asio::awaitable<double> {
        double total = 0;
        for (int i = 0; i < gHandshakes; ++i) {
          auto start = Clock::now();
          const int fd = velmora::bench::openVia(velmora::bench::Via::Socks5, proxyPort, targetPort);
          if (fd < 0) {
            std::fprintf(stderr, "dial via %d: %s\n", proxyPort, velmora::bench::lastFailure().c_str());
            co_return -1;
          }
          tcp::socket s(co_await asio::this_coro::executor, tcp::v4(), fd);
          s.set_option(tcp::no_delay(true));
          ConnPtr c = std::make_unique<TcpConn>(std::move(s));
          if (tls) c = co_await innerTls(std::move(c));
          std::uint8_t b = 1;
          co_await asio::async_write(*c, asio::buffer(&b, 1), kTuple);
          auto [ec, n] = co_await asio::async_read(*c, asio::buffer(&b, 1), kTuple);
          if (ec) {
            std::fprintf(stderr, "dial via %d to %d: read: %s\n", proxyPort, targetPort, ec.message().c_str());
            co_return -1;
          }
          total += std::chrono::duration<double>(Clock::now() - start).count();
          c->close();
        }
        co_return total / gHandshakes;
      },
      std::chrono::seconds(240));
}
#endif

// One core each for the client, the REALITY node and the TLS echo target when the bench
// may use three or more: a thread spawned while the calling thread is pinned inherits
// its core. Both REALITY contenders and the direct baseline run on the same plan; child
// processes and the other servers keep the whole set. BENCH_PIN=0 leaves it to the
// scheduler.
class CorePlan {
 public:
  enum Role { Node, Target, Client };
  CorePlan() {
    CPU_ZERO(&all_);
    if (sched_getaffinity(0, sizeof all_, &all_) != 0) return;
    const char* pin = std::getenv("BENCH_PIN");
    if (pin && std::string(pin) == "0") return;
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &all_)) cpus_.push_back(i);
    if (cpus_.size() < 3) cpus_.clear();
  }
  bool active() const { return !cpus_.empty(); }
  // Pins the calling thread (and what it spawns from now on) to the role's core.
  void pin(Role r) const {
    if (!active()) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus_[static_cast<std::size_t>(r)], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  void release() const {
    if (active()) pthread_setaffinity_np(pthread_self(), sizeof all_, &all_);
  }
  std::string describe() const {
    if (!active()) return "left to the scheduler";
    return "node " + std::to_string(cpus_[Node]) + ", target " + std::to_string(cpus_[Target]) + ", client " +
           std::to_string(cpus_[Client]);
  }

 private:
  cpu_set_t all_;
  std::vector<int> cpus_;
};

void report(const char* what, double ours, double reference, const char* better) {
  std::printf("%-48s ours %10.3f  reference %10.3f  ratio %.2f (%s)\n", what, ours, reference, ours / reference,
              better);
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
  std::string server =
      R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(serverPort) +
      R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser +
      R"("}],"decryption":"none"},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
      cert.cert.string() + R"(","keyFile":")" + cert.key.string() + R"("}]}}}],"outbounds":[{"protocol":"freedom"}]})";
  // v2ray as the client: a port forwarder to the echo target through the same server.
  std::string client =
      R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(clientPort) +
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

  auto adapter = vless::buildAdapter(
      YAML::Load(std::string("{name: bench, type: vless, server: 127.0.0.1, port: ") + std::to_string(serverPort) +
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
  const CorePlan cores;
  cores.pin(CorePlan::Node);
  RealityTestServer node(rc, vlessNode(user, stats));
  cores.release();
  auto reality = vless::buildAdapter(
      YAML::Load(
          "{name: r, type: vless, server: 127.0.0.1, port: " + std::to_string(node.port()) +
          ", uuid: example, tls: true, flow: xtls-rprx-vision, servername: www.example.com, client-fingerprint: chrome,"
          " reality-opts: {public-key: D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA, support-x25519mlkem768: true}}"),
      dialLoopback);
  cores.pin(CorePlan::Target);
  TlsEcho tlsEcho(cert);
  cores.release();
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
          double secs = co_await bulk(*c, gBulk);
          co_return std::pair{hs, static_cast<double>(gBulk) / secs / (1 << 20)};
        },
        std::chrono::seconds(240));
  };
#ifdef VELMORA_CORE_BIN
  // v2ray's client behind a SOCKS5 port of its own, to the same server.
  std::uint16_t socksPort = freePort();
  std::string socksClient =
      R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socksPort) +
      R"(,"protocol":"socks","settings":{"auth":"noauth"}}],"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
      std::to_string(serverPort) + R"(,"users":[{"id":")" + kUser +
      R"(","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true}}}]})";
  Child v2socks({"v2ray", "-config", dir.file("socks.json", socksClient).string()}, dir.path() / "socks.log");
  velmora::test::hysteria2::TestServer hy2Server(velmora::test::hysteria2::ServerOptions{});
  // Targets of their own, so the rules can tell the nodes apart by port.
  EchoServers hy2Echo, directEcho;
  TlsEcho directTlsEcho(cert);
  const std::string document =
      "proxies:\n"
      "  - {name: vless-tls, type: vless, server: 127.0.0.1, port: " +
      std::to_string(serverPort) + ", uuid: " + kUser +
      ", tls: true, servername: localhost, skip-cert-verify: true}\n"
      "  - {name: reality, type: vless, server: 127.0.0.1, port: " +
      std::to_string(node.port()) +
      ", uuid: example, tls: true, flow: xtls-rprx-vision, servername: www.example.com, client-fingerprint: chrome,"
      " reality-opts: {public-key: D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA, support-x25519mlkem768: true}}\n"
      "  - {name: hy2, type: hysteria2, server: 127.0.0.1, port: " +
      std::to_string(hy2Server.ports().front()) +
      ", password: secret, sni: localhost, skip-cert-verify: true}\n"
      "rules:\n"
      "  - DST-PORT," +
      std::to_string(echo.tcpPort()) +
      ",vless-tls\n"
      "  - DST-PORT," +
      std::to_string(tlsEcho.port()) +
      ",reality\n"
      "  - DST-PORT," +
      std::to_string(hy2Echo.tcpPort()) +
      ",hy2\n"
      "  - MATCH,DIRECT\n";
  Daemon daemon;
  if (!waitForPort(socksPort) || !daemon.start(document)) {
    std::puts("the daemon or v2ray's SOCKS5 client did not start");
    return 1;
  }
  // The Hysteria 2 figure is a stream on a connection already up.
  if (firstByteVia(daemon.mixedPort, hy2Echo.tcpPort(), false) < 0) return 1;
#endif

  // The REALITY client's key stock fills on an idle-priority thread of its own, started by
  // the first take: started here it keeps the whole set rather than the client's core.
  tls::takeHelloKeys();
  cores.pin(CorePlan::Client);
  // BENCH_HANDSHAKES dials and one bulk transfer of BENCH_BULK_MIB each way per contender
  // and round; BENCH_ROUNDS rounds (a longer run gives steadier medians on a busy machine).
  if (const char* n = std::getenv("BENCH_HANDSHAKES")) gHandshakes = std::max(1, std::atoi(n));
  if (const char* n = std::getenv("BENCH_BULK_MIB")) gBulk = static_cast<std::size_t>(std::max(1, std::atoi(n))) << 20;
  // BENCH_ONLY=tls|v2ray|reality|direct runs one contender alone, for a profiler; and
  // mixed-tls|mixed-v2ray|mixed-reality|mixed-directtls|mixed-hy2|mixed-direct the dials
  // through a SOCKS5 port.
  if (const char* only = std::getenv("BENCH_ONLY")) {
    std::string w = only;
    auto loop = [&](auto dial) {
      return runAsync<std::pair<double, double>>(
          [&]() -> asio::awaitable<std::pair<double, double>> {
            double hs = co_await handshakes(dial);
            ConnPtr c = co_await dial();
            double secs = co_await bulk(*c, gBulk);
            co_return std::pair{hs, static_cast<double>(gBulk) / secs / (1 << 20)};
          },
          std::chrono::seconds(240));
    };
#ifdef VELMORA_CORE_BIN
    if (w.starts_with("mixed-")) {
      const std::map<std::string, std::pair<int, std::pair<int, bool>>> via = {
          {"mixed-tls", {daemon.mixedPort, {echo.tcpPort(), false}}},
          {"mixed-v2ray", {socksPort, {echo.tcpPort(), false}}},
          {"mixed-reality", {daemon.mixedPort, {tlsEcho.port(), true}}},
          {"mixed-directtls", {daemon.mixedPort, {directTlsEcho.port(), true}}},
          {"mixed-hy2", {daemon.mixedPort, {hy2Echo.tcpPort(), false}}},
          {"mixed-direct", {daemon.mixedPort, {directEcho.tcpPort(), false}}}};
      auto it = via.find(w);
      if (it == via.end()) return 2;
      std::printf("%s: %d dials, %.3f ms each (daemon pid %d)\n", only, gHandshakes,
                  firstByteVia(it->second.first, it->second.second.first, it->second.second.second) * 1000,
                  daemon.process->pid());
      return 0;
    }
#endif
    auto [t, mib] = w == "tls"       ? loop(ours)
                    : w == "v2ray"   ? loop(theirs)
                    : w == "reality" ? loop(viaReality)
                                     : loop(directTls);
    std::printf("%s: %d dials, %.3f ms each; %.1f MiB/s\n", only, gHandshakes, t * 1000, mib);
    return 0;
  }

  // Rounds alternate between the contenders so load from elsewhere on the machine falls
  // on both alike; the median of the rounds is reported.
  const int rounds = std::getenv("BENCH_ROUNDS") ? std::clamp(std::atoi(std::getenv("BENCH_ROUNDS")), 1, 51) : 5;
  std::vector<double> hsOurs, mbOurs, hsTheirs, mbTheirs, hsReality, mbReality, hsDirect, mbDirect;
  std::vector<double> mixedVless, mixedV2ray, mixedReality, mixedDirectTls, mixedHy2, mixedDirect;
  for (int round = 0; round < rounds; ++round) {
    auto a = measure(ours);
    auto b = measure(theirs);
    auto c = measure(viaReality);
    auto d = measure(directTls);
    hsOurs.push_back(a.first), mbOurs.push_back(a.second);
    hsTheirs.push_back(b.first), mbTheirs.push_back(b.second);
    hsReality.push_back(c.first), mbReality.push_back(c.second);
    hsDirect.push_back(d.first), mbDirect.push_back(d.second);
#ifdef VELMORA_CORE_BIN
    mixedVless.push_back(firstByteVia(daemon.mixedPort, echo.tcpPort(), false));
    mixedV2ray.push_back(firstByteVia(socksPort, echo.tcpPort(), false));
    mixedReality.push_back(firstByteVia(daemon.mixedPort, tlsEcho.port(), true));
    mixedDirectTls.push_back(firstByteVia(daemon.mixedPort, directTlsEcho.port(), true));
    mixedHy2.push_back(firstByteVia(daemon.mixedPort, hy2Echo.tcpPort(), false));
    mixedDirect.push_back(firstByteVia(daemon.mixedPort, directEcho.tcpPort(), false));
#endif
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("bulk: %zu MiB each way, handshakes: %d, rounds: %d (medians); app TLS: %s; cores: %s\n", gBulk >> 20,
              gHandshakes, rounds, systemAppTls() ? "OpenSSL with the system's configuration" : "our OpenSSL client",
              cores.describe().c_str());
  report("VLESS+TLS throughput MiB/s (vs v2ray client)", median(mbOurs), median(mbTheirs),
         "higher is better, goal >= 1.2");
  report("VLESS+TLS time to first byte ms (vs v2ray client)", median(hsOurs) * 1000, median(hsTheirs) * 1000,
         "lower is better, goal <= 1.0");
  report("REALITY+Vision, inner TLS, MiB/s (vs direct TLS)", median(mbReality), median(mbDirect),
         "higher is better, goal >= 0.95");
  report("REALITY+Vision, inner TLS, first byte ms (vs direct)", median(hsReality) * 1000, median(hsDirect) * 1000,
         "lower is better, goal <= 1.2");
#ifdef VELMORA_CORE_BIN
  std::puts("through the daemon's mixed port (SOCKS5), first byte in ms:");
  report("VLESS+TLS (vs v2ray client's SOCKS5 port)", median(mixedVless) * 1000, median(mixedV2ray) * 1000,
         "lower is better");
  report("REALITY+Vision, inner TLS (vs DIRECT TLS)", median(mixedReality) * 1000, median(mixedDirectTls) * 1000,
         "lower is better");
  report("Hysteria 2 stream on a live connection (vs DIRECT)", median(mixedHy2) * 1000, median(mixedDirect) * 1000,
         "lower is better");
#endif
  std::printf("node streams through Vision: %d, of which direct copy both ways: %d\n", stats->visionStreams.load(),
              stats->directBoth.load());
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
