// Queries per second of the upstream transports on a kept connection against the same
// transport opening a new connection for every query (the baseline), measured in the same
// run against the same loopback servers: dnsmasq over TCP, unbound over TLS and HTTPS
// (HTTP/2), the QUIC test server over DoQ. Queries go one after another, so the figure is
// the round trip each costs. Run by hand: dns_transport_bench [queries per case].
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "engine/constant/certificates.h"
#include "tests/engine/dns/doq_server.h"
#include "tests/engine/dns/transport_support.h"

namespace dns = velmora::engine::dns;
namespace test = velmora::engine::dns::test;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Queries per second of `count` sequential exchanges; with `fresh` every query dials anew.
double run(const dns::ClientPtr& client, int count, bool fresh, int& failures) {
  // One warm-up query, so both cases start with the server's cache filled.
  (void)test::exchange(*client, "a.bench.test");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (fresh) client->ResetConnection();
    if (!test::exchange(*client, "a.bench.test")) ++failures;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return count / seconds;
}

bool waitForPort(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;

  test::Dnsmasq dnsmasq({"--address=/bench.test/10.9.0.1"}, false);
  if (!dnsmasq.ready()) {
    std::fprintf(stderr, "dnsmasq did not start\n");
    return 1;
  }

  test::TempDir dir;
  const auto key = dir.path() / "key.pem";
  const auto cert = dir.path() / "cert.pem";
  int rc = 0;
  test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=bench.test", "-addext",
             "subjectAltName=IP:127.0.0.1"},
            &rc);
  if (rc != 0) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  const auto tlsPort = test::freePort();
  const auto httpsPort = test::freePort();
  {
    std::ofstream out(dir.path() / "unbound.conf");
    out << "server:\n"
        << "  interface: 127.0.0.1@" << tlsPort << "\n  interface: 127.0.0.1@" << httpsPort << "\n"
        << "  tls-port: " << tlsPort << "\n  https-port: " << httpsPort << "\n"
        << "  tls-service-key: \"" << key.string() << "\"\n  tls-service-pem: \"" << cert.string() << "\"\n"
        << "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  use-syslog: no\n  do-daemonize: no\n"
        << "  directory: \"" << dir.path().string() << "\"\n  module-config: \"iterator\"\n"
        << "  access-control: 127.0.0.0/8 allow\n  local-zone: \"bench.test.\" static\n"
        << "  local-data: \"a.bench.test. 300 IN A 10.9.0.1\"\n";
  }
  test::Child unbound({"unbound", "-d", "-c", (dir.path() / "unbound.conf").string()}, dir.path() / "unbound.log");
  if (!waitForPort(tlsPort) || !waitForPort(httpsPort)) {
    std::fprintf(stderr, "unbound did not start\n");
    return 1;
  }
  std::ifstream in(cert);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!velmora::engine::addExtraCertificate(pem)) return 1;

  test::DoqServer doq(dnsmasq.port());
  if (!velmora::engine::addExtraCertificate(doq.certificatePem())) return 1;

  struct Case {
    const char* name;
    velmora::engine::config::NameServer server;
  };
  const std::string local = "127.0.0.1:";
  const std::vector<Case> cases = {
      {"tcp (dnsmasq)", test::nameServer("tcp", dnsmasq.address())},
      {"tls (unbound)", test::nameServer("tls", local + std::to_string(tlsPort))},
      {"https h2 (unbound)", test::nameServer("https", "https://" + local + std::to_string(httpsPort) + "/dns-query")},
      {"quic (test server)", test::nameServer("quic", doq.address())},
  };
  std::printf("%-20s %12s %12s %8s\n", "transport", "kept q/s", "fresh q/s", "ratio");
  int failures = 0;
  for (const auto& c : cases) {
    auto kept = dns::MakeClient(c.server, nullptr);
    auto fresh = dns::MakeClient(c.server, nullptr);
    if (!kept || !fresh) return 1;
    // Alternating, twice each, to see the spread on a shared machine.
    const double k1 = run(*kept, count, false, failures);
    const double f1 = run(*fresh, count, true, failures);
    const double k2 = run(*kept, count, false, failures);
    const double f2 = run(*fresh, count, true, failures);
    const double k = (k1 + k2) / 2, f = (f1 + f2) / 2;
    std::printf("%-20s %12.0f %12.0f %7.1fx   (runs: %.0f/%.0f kept, %.0f/%.0f fresh)\n", c.name, k, f, k / f, k1, k2,
                f1, f2);
  }
  if (failures > 0) std::printf("failed queries: %d\n", failures);
  return failures > 0 ? 1 : 0;
}
