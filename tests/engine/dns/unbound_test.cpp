// DNS over TLS and DNS over HTTPS (HTTP/2, the only HTTP unbound serves) against unbound
// with a certificate made for the test; kept connections counted by a relay in front.
#include <fstream>

#include <gtest/gtest.h>

#include "engine/config/dns.h"
#include "engine/constant/certificates.h"
#include "engine/dns/transport.h"
#include "tests/engine/dns/transport_support.h"

namespace velmora::engine::dns {
namespace {

using namespace std::chrono_literals;

// Runs one unbound with a TLS port and an HTTPS port for the whole suite. The paths and the
// certificate text are static, and each test decides for itself whether the certificate is
// accepted.
class UnboundTls : public ::testing::Test {
 public:
  static std::string tlsAddress() { return "127.0.0.1:" + std::to_string(port_); }

 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const auto key = dir_->path() / "key.pem";
    const auto cert = dir_->path() / "cert.pem";
    int rc = 0;
    test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=dns.test", "-addext",
               "subjectAltName=DNS:dns.test,IP:127.0.0.1"},
              &rc);
    ASSERT_EQ(rc, 0) << "openssl failed";
    std::ifstream in(cert);
    pem_ = new std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    port_ = test::freePort();
    httpsPort_ = test::freePort();
    const auto conf = dir_->path() / "unbound.conf";
    std::ofstream out(conf);
    // Running in the foreground keeps unbound the direct child of the test. With only the iterator
    // module there is no DNSSEC validation, and the static zone makes unbound answer for tls.test
    // from the data below without asking other servers.
    out << "server:\n"
        << "  interface: 127.0.0.1@" << port_ << "\n"
        << "  interface: 127.0.0.1@" << httpsPort_ << "\n"
        << "  tls-port: " << port_ << "\n"
        << "  https-port: " << httpsPort_ << "\n"
        << "  http-endpoint: \"/dns-query\"\n"
        << "  tls-service-key: \"" << key.string() << "\"\n"
        << "  tls-service-pem: \"" << cert.string() << "\"\n"
        << "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  use-syslog: no\n  do-daemonize: no\n"
        << "  directory: \"" << dir_->path().string() << "\"\n"
        << "  module-config: \"iterator\"\n"
        << "  access-control: 127.0.0.0/8 allow\n"
        << "  local-zone: \"tls.test.\" static\n"
        << "  local-data: \"a.tls.test. 300 IN A 10.5.5.5\"\n";
    for (int i = 0; i < 16; ++i) out << "  local-data: \"q" << i << ".tls.test. 300 IN A 10.5.6." << i + 1 << "\"\n";
    // Closing flushes the configuration to disk before unbound starts and reads it.
    out.close();
    unbound_ = new test::Child({"unbound", "-d", "-c", conf.string()}, dir_->path() / "unbound.log");
    // Ready once both ports accept connections.
    for (std::uint16_t p : {port_, httpsPort_}) {
      bool up = false;
      // At most 200 attempts with 50 ms pauses, about ten seconds for each port. Every attempt
      // uses a new socket, since one whose connect failed cannot be relied on for another try.
      for (int i = 0; i < 200 && !up; ++i) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), p), ec);
        up = !ec;
        if (!up) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(up) << "unbound did not start";
    }
  }
  static void TearDownTestSuite() {
    // The server goes first, because the directory holds its configuration, key and log.
    delete unbound_;
    delete dir_;
    delete pem_;
  }
  // Added certificates apply to the whole process. Without the reset, the test that expects a
  // refusal would depend on which test ran before it.
  void TearDown() override { resetExtraCertificates(); }

  // Builds a new client for each call, so each call makes its own handshake and no earlier
  // connection can hide a certificate error.
  static Result<Message> ask(std::map<std::string, std::string> params = {}) {
    config::NameServer ns;
    ns.Net = "tls";
    ns.Addr = "127.0.0.1:" + std::to_string(port_);
    ns.Params = std::move(params);
    auto client = MakeClient(ns, nullptr);
    if (!client) return std::unexpected(client.error());
    auto query = Message::Query("a.tls.test", kTypeA);
    return test::await(withTimeout((*client)->Exchange(query), 5s, "exchange"));
  }

  static test::TempDir* dir_;
  static test::Child* unbound_;
  static std::string* pem_;
  static std::uint16_t port_;
  static std::uint16_t httpsPort_;
};
test::TempDir* UnboundTls::dir_ = nullptr;
test::Child* UnboundTls::unbound_ = nullptr;
std::string* UnboundTls::pem_ = nullptr;
std::uint16_t UnboundTls::port_ = 0;
std::uint16_t UnboundTls::httpsPort_ = 0;

TEST_F(UnboundTls, TrustedCertificateAnswers) {
  ASSERT_TRUE(addExtraCertificate(*pem_));
  auto answer = ask();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->AnswerAddresses().size(), 1u);
  EXPECT_EQ(answer->AnswerAddresses()[0].to_string(), "10.5.5.5");
}

// No certificate is added here. The same server first fails in the handshake and then answers once
// verification is skipped, so the refusal came from the certificate and not from an unreachable
// server.
TEST_F(UnboundTls, UntrustedCertificateIsRefusedUnlessVerificationIsSkipped) {
  auto refused = ask();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("tls handshake"), std::string::npos) << refused.error().message();
  auto skipped = ask({{"skip-cert-verify", "true"}});
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(skipped->AnswerAddresses().at(0).to_string(), "10.5.5.5");
}

std::vector<std::string> names(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(fmt::format("q{}.tls.test", i));
  return out;
}

// Sixteen queries at once on a fresh client, then sequential ones: every answer for its
// own name, one connection.
void expectOneConnection(const ClientPtr& client, const test::CountingRelay& relay) {
  auto answers = test::exchangeMany(client, names(16));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(test::firstAddress(answers[i]), fmt::format("10.5.6.{}", i + 1)) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::firstAddress(test::exchange(*client, "a.tls.test")), "10.5.5.5");
  // More at once than the server lets one connection carry in parallel (100 HTTP/2 streams).
  std::vector<std::string> many;
  // Query 20 asks for q4.tls.test and expects 10.5.6.5. Over HTTP/2 at least 50 of the 150 have to
  // wait for a free stream; they must neither fail nor cause a second connection.
  for (int i = 0; i < 150; ++i) many.push_back(fmt::format("q{}.tls.test", i % 16));
  auto burst = test::exchangeMany(client, many);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(test::firstAddress(burst[i]), fmt::format("10.5.6.{}", i % 16 + 1)) << i;
  EXPECT_EQ(relay.accepted(), 1) << client->Address();
}

TEST_F(UnboundTls, KeptConnectionsCarryManyQueries) {
  ASSERT_TRUE(addExtraCertificate(*pem_));
  struct Case {
    const char* net;
    // A function, because the relay's port is known only once the relay has been created for the
    // case.
    std::function<std::string(const test::CountingRelay&)> addr;
    std::uint16_t target;
  };
  const std::vector<Case> cases = {
      {"tls", [](const test::CountingRelay& r) { return r.address(); }, port_},
      {"https", [](const test::CountingRelay& r) { return "https://" + r.address() + "/dns-query"; }, httpsPort_},
  };
  for (const auto& c : cases) {
    // A new relay for each case keeps the counts apart. It is declared before the client and so
    // outlives it.
    test::CountingRelay relay(c.target);
    auto client = MakeClient(test::nameServer(c.net, c.addr(relay)), nullptr);
    ASSERT_TRUE(client) << client.error().message();
    expectOneConnection(*client, relay);
  }
}

// The relay's count goes from 1 to 2 after idling and to 3 after the cut, while the caller sees
// nothing but normal answers.
TEST_F(UnboundTls, Http2SessionClosesWhenIdleAndIsOpenedAgain) {
  ASSERT_TRUE(addExtraCertificate(*pem_));
  test::CountingRelay relay(httpsPort_);
  TransportOptions options;
  options.idleTimeout = 300ms;
  auto client = MakeClient(test::nameServer("https", "https://" + relay.address() + "/dns-query"), nullptr, options);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(test::firstAddress(test::exchange(**client, "q0.tls.test")), "10.5.6.1");
  // Well past the 300 ms idle limit, so the session should be gone before the next query.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(test::firstAddress(test::exchange(**client, "q1.tls.test")), "10.5.6.2");
  EXPECT_EQ(relay.accepted(), 2);
  // Dropped by the far side while kept: the next query opens a new session.
  relay.cut();
  EXPECT_EQ(test::firstAddress(test::exchange(**client, "q2.tls.test")), "10.5.6.3");
  EXPECT_EQ(relay.accepted(), 3);
}

// The relay listens on TCP only, so an HTTP/3 attempt at its port finds no QUIC server. Each query
// must still be answered, and one accepted connection for three queries shows that the HTTP/2
// session is kept and not opened anew after each fallback.
TEST_F(UnboundTls, PreferredHttp3FallsBackToHttp2WhenThereIsNoQuic) {
  ASSERT_TRUE(addExtraCertificate(*pem_));
  test::CountingRelay relay(httpsPort_);
  auto ns = test::nameServer("https", "https://" + relay.address() + "/dns-query");
  ns.PreferH3 = true;
  auto client = MakeClient(ns, nullptr);
  ASSERT_TRUE(client) << client.error().message();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::firstAddress(test::exchange(**client, "a.tls.test")), "10.5.5.5");
  EXPECT_EQ(relay.accepted(), 1);
}

// Goes to unbound directly, since no connections are counted here. The path differs from the
// configured endpoint, so TLS and HTTP both work and only the status tells of the failure; it must
// arrive as an error and not as an empty answer.
TEST_F(UnboundTls, DohWrongPathIsAnHttpError) {
  auto client = MakeClient(test::nameServer("https", "https://127.0.0.1:" + std::to_string(httpsPort_) + "/elsewhere",
                                            {{"skip-cert-verify", "true"}}),
                           nullptr);
  ASSERT_TRUE(client);
  auto answer = test::exchange(**client, "a.tls.test");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "DoH server answered HTTP 404");
}

}  // namespace
}  // namespace velmora::engine::dns
