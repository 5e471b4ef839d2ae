// DNS over QUIC and DNS over HTTPS on HTTP/3 against the test server (answers forwarded
// to dnsmasq): the wire rules of RFC 9250, one kept connection for many queries,
// certificate checks, a cancelled stream, idle close and ALPN refusal.
#include <gtest/gtest.h>

#include "engine/constant/certificates.h"
#include "tests/engine/dns/doq_server.h"
#include "tests/engine/dns/transport_support.h"

namespace velmora::engine::dns {
namespace {

using namespace std::chrono_literals;

// The tests share one dnsmasq, while each starts its own DoqServer, so the counters begin at zero
// in every test.
class DoqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> records = {"--local-ttl=300"};
    for (int i = 0; i < 16; ++i) records.push_back(fmt::format("--address=/q{}.doq.test/10.8.0.{}", i, i + 1));
    upstream_ = new test::Dnsmasq(records);
  }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(upstream_->ready()) << "dnsmasq did not start"; }
  // Certificates added by a test are process-wide and must not make the next test's server
  // trusted.
  void TearDown() override { resetExtraCertificates(); }

  // Returns null after recording a failure, so callers that go on to use the client assert on it
  // first.
  static ClientPtr client(const test::DoqServer& server, std::map<std::string, std::string> params = {},
                          std::chrono::milliseconds idle = 30s) {
    TransportOptions options;
    options.idleTimeout = idle;
    auto c = MakeClient(test::nameServer("quic", server.address(), std::move(params)), nullptr, options);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  static test::Dnsmasq* upstream_;
};
test::Dnsmasq* DoqTest::upstream_ = nullptr;

std::vector<std::string> names(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(fmt::format("q{}.doq.test", i));
  return out;
}

TEST_F(DoqTest, QueriesShareOneConnectionWithIdZeroOnTheWire) {
  test::DoqServer server(upstream_->port());
  // Trusts this server's self-signed certificate, so the test passes with verification switched
  // on.
  ASSERT_TRUE(addExtraCertificate(server.certificatePem()));
  auto c = client(server);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Address(), "quic://" + server.address());
  // Sixteen at once while the handshake is still running, then more on the kept connection.
  auto first = test::exchangeMany(c, names(16));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(test::firstAddress(first[i]), fmt::format("10.8.0.{}", i + 1)) << i;
  for (int i = 0; i < 3; ++i) {
    auto answer = test::exchange(*c, "q5.doq.test");
    EXPECT_EQ(test::firstAddress(answer), "10.8.0.6");
    ASSERT_TRUE(answer);
    // The caller gets its own message id back although the server saw id 0, which the last check
    // confirms.
    EXPECT_EQ(answer->Id(), 4242);
  }
  auto answers = test::exchangeMany(c, names(16));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(test::firstAddress(answers[i]), fmt::format("10.8.0.{}", i + 1)) << i;
  // 16 + 3 + 16 queries so far. The exact count also shows that none was sent twice or answered
  // from a cache.
  EXPECT_EQ(server.stats().queries.load(), 35);
  // More at once than the server's 100 streams: the rest wait for stream credit.
  std::vector<std::string> many;
  // The names repeat after sixteen: query 17 asks for q1 and must get 10.8.0.2. An answer given to
  // the wrong stream would show up here.
  for (int i = 0; i < 150; ++i) many.push_back(fmt::format("q{}.doq.test", i % 16));
  auto burst = test::exchangeMany(c, many);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(test::firstAddress(burst[i]), fmt::format("10.8.0.{}", i % 16 + 1)) << i;
  EXPECT_EQ(server.stats().connections.load(), 1);
  EXPECT_EQ(server.stats().nonZeroIds.load(), 0);
}

TEST_F(DoqTest, UntrustedCertificateIsRefusedUnlessVerificationIsSkipped) {
  test::DoqServer server(upstream_->port());
  // No certificate was added and verification is on, so the handshake has to fail.
  auto refused = test::exchange(*client(server), "q0.doq.test");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("tls handshake with 127.0.0.1 failed"), std::string::npos)
      << refused.error().message();
  // The same server then answers a client that skips verification, so the refusal came from the
  // certificate check and not from a broken server.
  EXPECT_EQ(test::firstAddress(test::exchange(*client(server, {{"skip-cert-verify", "true"}}), "q0.doq.test")),
            "10.8.0.1");
}

// Verification is skipped so that the protocol mismatch is the only reason left for the failure:
// the client offers DoQ and the server accepts only "h3".
TEST_F(DoqTest, ServerWithoutDoqAlpnIsRefused) {
  test::DoqServer server(upstream_->port(), "h3");
  auto answer = test::exchange(*client(server, {{"skip-cert-verify", "true"}}), "q0.doq.test");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("DoQ connection to 127.0.0.1"), std::string::npos)
      << answer.error().message();
}

TEST_F(DoqTest, CancelledQueryResetsItsStreamOnly) {
  test::DoqServer server(upstream_->port());
  auto c = client(server, {{"skip-cert-verify", "true"}});
  ASSERT_TRUE(c);
  // Opens the connection first, so the cancelled query below runs on one that is already working.
  EXPECT_EQ(test::firstAddress(test::exchange(*c, "q0.doq.test")), "10.8.0.1");
  // The server holds names beginning with "slow", so the 200 ms limit must end this exchange.
  auto slow = test::exchange(*c, "slow.doq.test", 200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "exchange: i/o timeout");
  // The reset reaches the server's thread some time after the client has given up, so this polls
  // for up to 100 × 10 ms = 1 s.
  for (int i = 0; i < 100 && server.stats().cancelled.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.stats().cancelled.load(), 1);
  // Together with the count of one connection, this shows that the cancel ended a single stream
  // and left the rest usable.
  EXPECT_EQ(test::firstAddress(test::exchange(*c, "q1.doq.test")), "10.8.0.2");
  EXPECT_EQ(server.stats().connections.load(), 1);
}

TEST_F(DoqTest, IdleConnectionClosesAndResetOpensANewOne) {
  test::DoqServer server(upstream_->port());
  auto c = client(server, {{"skip-cert-verify", "true"}}, 300ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(test::firstAddress(test::exchange(*c, "q0.doq.test")), "10.8.0.1");
  // Well past the 300 ms idle limit, so the next query finds the connection closed and has to open
  // the second one.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(test::firstAddress(test::exchange(*c, "q1.doq.test")), "10.8.0.2");
  EXPECT_EQ(server.stats().connections.load(), 2);
  // Drops a connection that is still fresh, so the third one comes from the reset and not from
  // idleness.
  c->ResetConnection();
  EXPECT_EQ(test::firstAddress(test::exchange(*c, "q2.doq.test")), "10.8.0.3");
  EXPECT_EQ(server.stats().connections.load(), 3);
}

// Builds a DoH client that prefers HTTP/3. The path is a parameter so that a test can ask for one
// the server does not serve.
ClientPtr http3Client(const test::DoqServer& server, const std::string& path) {
  auto ns = test::nameServer("https", "https://" + server.address() + path, {{"skip-cert-verify", "true"}});
  ns.PreferH3 = true;
  auto c = MakeClient(ns, nullptr);
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

TEST_F(DoqTest, Http3CarriesQueriesOnOneConnection) {
  test::DoqServer server(upstream_->port(), "h3");
  auto c = http3Client(server, "/dns-query");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Address(), "https://" + server.address() + "/dns-query");
  auto first = test::exchangeMany(c, names(16));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(test::firstAddress(first[i]), fmt::format("10.8.0.{}", i + 1)) << i;
  for (int i = 0; i < 3; ++i) {
    auto answer = test::exchange(*c, "q7.doq.test");
    EXPECT_EQ(test::firstAddress(answer), "10.8.0.8");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Id(), 4242);
  }
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back(fmt::format("q{}.doq.test", i % 16));
  auto burst = test::exchangeMany(c, many);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(test::firstAddress(burst[i]), fmt::format("10.8.0.{}", i % 16 + 1)) << i;
  EXPECT_EQ(server.stats().connections.load(), 1);
  // 16 + 3 + 150 queries, all on the one connection counted above.
  EXPECT_EQ(server.stats().queries.load(), 169);
  EXPECT_EQ(server.stats().nonZeroIds.load(), 0);
}

// The server has only a UDP socket, so a retry over TCP would end in a connection error. The 404
// in the message shows that the HTTP/3 reply itself reached the caller.
TEST_F(DoqTest, Http3ErrorStatusIsReportedNotRetriedOverTcp) {
  test::DoqServer server(upstream_->port(), "h3");
  auto c = http3Client(server, "/elsewhere");
  ASSERT_TRUE(c);
  auto answer = test::exchange(*c, "q0.doq.test");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "DoH server answered HTTP 404");
}

}  // namespace
}  // namespace velmora::engine::dns
