// DNS over TLS against unbound with a certificate made for the test.
#include <fstream>

#include <gtest/gtest.h>

#include "engine/config/dns.h"
#include "engine/constant/certificates.h"
#include "engine/dns/transport.h"
#include "tests/engine/dns/support.h"

namespace velmora::engine::dns {
namespace {

using namespace std::chrono_literals;

// Exchanges DNS queries over TLS with a local unbound that uses a self-signed certificate. The
// suite setup makes the certificate, writes a configuration that refers to it, starts unbound and
// waits for its port, in that order, since each step needs the one before. The tests share this
// server but build a new client for each query. They differ in whether the certificate was added
// to the accepted ones or verification was turned off.
class UnboundTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir();
    const auto key = dir->path() / "key.pem";
    const auto cert = dir->path() / "cert.pem";
    int rc = 0;
    test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=dns.test", "-addext",
               "subjectAltName=DNS:dns.test,IP:127.0.0.1"},
              &rc);
    ASSERT_EQ(rc, 0) << "openssl failed";
    std::ifstream in(cert);
    // Kept as text because the certificate is added to the process as PEM, not as a file path.
    pem = new std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    port = test::freePort();
    const auto conf = dir->path() / "unbound.conf";
    std::ofstream out(conf);
    out << "server:\n"
        << "  interface: 127.0.0.1@" << port << "\n"
        << "  tls-port: " << port << "\n"
        << "  tls-service-key: \"" << key.string() << "\"\n"
        << "  tls-service-pem: \"" << cert.string() << "\"\n"
        << "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  use-syslog: no\n  do-daemonize: no\n"
        << "  directory: \"" << dir->path().string() << "\"\n"
        << "  module-config: \"iterator\"\n"
        << "  access-control: 127.0.0.0/8 allow\n"
        << "  local-zone: \"tls.test.\" static\n"
        << "  local-data: \"a.tls.test. 300 IN A 10.5.5.5\"\n";
    // Closing flushes the configuration to disk before unbound opens it.
    out.close();
    unbound = new test::Child({"unbound", "-d", "-c", conf.string()}, dir->path() / "unbound.log");
    // Ready once the TLS port accepts connections.
    for (int i = 0; i < 200; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) return;
      // 200 tries with 50 ms between them give unbound at least ten seconds to start.
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "unbound did not start";
  }
  // unbound is stopped first, as its key, configuration and log lie in the directory that is
  // removed next.
  static void TearDownTestSuite() {
    delete unbound;
    delete dir;
    delete pem;
  }
  // Extra certificates outlast a single test. Without this reset, the refusal expected in one test
  // would depend on whether the other had run before it.
  void TearDown() override { resetExtraCertificates(); }

  // Failure to build the client is returned like a failed exchange, so callers have one result to
  // check. The five-second limit keeps a stuck handshake from hanging the test.
  static Result<Message> ask(std::map<std::string, std::string> params = {}) {
    config::NameServer ns;
    ns.Net = "tls";
    ns.Addr = "127.0.0.1:" + std::to_string(port);
    ns.Params = std::move(params);
    auto client = MakeClient(ns, nullptr);
    if (!client) return std::unexpected(client.error());
    auto query = Message::Query("a.tls.test", kTypeA);
    return test::await(withTimeout((*client)->Exchange(query), 5s, "exchange"));
  }

  static test::TempDir* dir;
  static test::Child* unbound;
  static std::string* pem;
  static std::uint16_t port;
};
test::TempDir* UnboundTls::dir = nullptr;
test::Child* UnboundTls::unbound = nullptr;
std::string* UnboundTls::pem = nullptr;
std::uint16_t UnboundTls::port = 0;

TEST_F(UnboundTls, TrustedCertificateAnswers) {
  ASSERT_TRUE(addExtraCertificate(*pem));
  auto answer = ask();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->AnswerAddresses().size(), 1u);
  EXPECT_EQ(answer->AnswerAddresses()[0].to_string(), "10.5.5.5");
}

TEST_F(UnboundTls, UntrustedCertificateIsRefusedUnlessVerificationIsSkipped) {
  auto refused = ask();
  ASSERT_FALSE(refused);
  // Checks that the failure came from the handshake, so that a refused connection or a time-out
  // does not pass for a rejected certificate.
  EXPECT_NE(refused.error().message().find("tls handshake"), std::string::npos) << refused.error().message();
  auto skipped = ask({{"skip-cert-verify", "true"}});
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(skipped->AnswerAddresses().at(0).to_string(), "10.5.5.5");
}

}  // namespace
}  // namespace velmora::engine::dns
