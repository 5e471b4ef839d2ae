/*
 * Runs a proxy's URL tests against local HTTP servers and checks what they leave behind: the delay
 * returned, the alive flags, and the general and per-URL histories. The fixture joins an
 * io_context to an adapter that counts dials and can delay them, and its helpers run one test to
 * the end and hand back the result. The unified-delay switch, the extra certificates and the log
 * sink are set outside the proxy, so tests must put them back. The last test covers the parsing of
 * a test URL into a destination, without a connection.
 */
#include "engine/adapter/proxy.h"

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "engine/adapter/url_test.h"
#include "engine/constant/certificates.h"
#include "tests/engine/constant/test_pki.h"
#include "tests/engine/adapter/test_servers.h"

namespace velmora::engine::adapter {
namespace {

using namespace std::chrono_literals;
using engine::testing::DirectTestAdapter;
using engine::testing::runOn;
using engine::testing::ServerBehaviour;
using engine::testing::TestHttpServer;
using ::testing::HasSubstr;

// For text known to parse. "200/302-304" accepts 200 and 302 to 304; the empty text used below
// accepts any status.
StatusRanges ranges(const char* text) { return parseUnsignedRanges<std::uint16_t>(text).value(); }

class ProxyTest : public ::testing::Test {
 protected:
  // The switch outlives a single test, so it is cleared on both sides: a test that turns it on
  // can't change the timing of the next one.
  void SetUp() override { SetUnifiedDelay(false); }
  void TearDown() override { SetUnifiedDelay(false); }

  // A new proxy starts with empty histories but wraps the fixture's one adapter, so dial counts
  // and delays set there carry over from proxy to proxy.
  std::shared_ptr<Proxy> makeProxy() {
    auto p = std::make_shared<Proxy>(adapter_);
    return p;
  }
  // Blocks until the test has finished. The default for expected accepts any status.
  Result<std::uint16_t> urlTest(const std::shared_ptr<Proxy>& p, const std::string& url, StatusRanges expected = {}) {
    return runOn(io_, p->URLTest(url, std::move(expected)));
  }
  static std::string urlOf(const TestHttpServer& s, const char* path = "/generate_204") {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
  }

  asio::io_context io_;
  std::shared_ptr<DirectTestAdapter> adapter_ = std::make_shared<DirectTestAdapter>();
};

// 65535, the largest 16-bit value, stands for "no delay known". It comes with an alive flag that
// is true: a proxy counts as usable until a test fails.
TEST_F(ProxyTest, NeverTestedIsAliveWithUnknownDelay) {
  auto p = makeProxy();
  EXPECT_TRUE(p->Alive());
  EXPECT_TRUE(p->AliveForTestUrl("http://a.example/"));
  EXPECT_EQ(p->LastDelayForTestUrl("http://a.example/"), 65535);
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_TRUE(p->DelayHistoryForTestUrl("http://a.example/").empty());
  EXPECT_TRUE(p->ExtraDelayHistories().empty());
}

// An unexpected status is not a failed test: the call still returns a delay and the general
// history keeps it. For the URL alone it counts as a failure, with 0 in its history and 65535 as
// its last delay.
TEST_F(ProxyTest, StatusDecidesOnlyTheUrlState) {
  struct Case {
    const char* name;
    unsigned status;
    std::string headers;
    const char* expected;
    bool urlAlive;
  } cases[] = {
      {"204, anything accepted", 204, "", "", true},
      {"204 expected", 204, "", "200/204", true},
      {"500 not expected", 500, "", "200/204", false},
      {"redirect expected, not followed", 302, "Location: /moved\r\n", "200/302-304", true},
      {"redirect not expected", 302, "Location: /moved\r\n", "204", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(io_, {.status = c.status, .extraHeaders = c.headers});
    auto p = makeProxy();
    const auto url = urlOf(server);
    auto delay = urlTest(p, url, ranges(c.expected));
    ASSERT_TRUE(delay.has_value()) << delay.error().message();
    // 0 marks a failure in the histories, so a test that went through must report at least 1.
    EXPECT_GE(*delay, 1);
    EXPECT_TRUE(p->Alive());  // the general flag only knows the test went through
    EXPECT_EQ(p->AliveForTestUrl(url), c.urlAlive);
    EXPECT_EQ(p->LastDelayForTestUrl(url), c.urlAlive ? *delay : 65535);
    ASSERT_EQ(p->DelayHistory().size(), 1u);
    EXPECT_EQ(p->DelayHistory()[0].Delay, *delay);
    ASSERT_EQ(p->DelayHistoryForTestUrl(url).size(), 1u);
    EXPECT_EQ(p->DelayHistoryForTestUrl(url)[0].Delay, c.urlAlive ? *delay : 0);
    // Exactly one request, also for the 302 rows: a client that followed the redirect would add a
    // line for /moved.
    EXPECT_EQ(server.requestLines(), std::vector<std::string>{"HEAD /generate_204 HTTP/1.1"});
  }
}

// Failures count whether or not a connection was tried: a URL refused before the dial is recorded
// just like a refused connection.
TEST_F(ProxyTest, FailuresAreRecordedInBothHistories) {
  std::uint16_t closedPort;
  {
    // Binds to port 0 to get a free port and closes the acceptor at the end of the block, which
    // leaves a port where connections are refused.
    engine::testing::tcp::acceptor a(io_, {asio::ip::address_v4::loopback(), 0});
    closedPort = a.local_endpoint().port();
  }
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // exact, when known
    // How often the adapter must have been asked to connect: 0 when the URL itself is rejected, as
    // with port 70000, which is above 65535.
    int dials;
  } cases[] = {
      {"foreign scheme", "ftp://127.0.0.1/x", "ftp://127.0.0.1/x scheme not Support", 0},
      {"no scheme", "www.example.com", "www.example.com scheme not Support", 0},
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", "", 1},
      {"bad port", "http://127.0.0.1:70000/", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The adapter is shared by the cases, so the count starts again for each.
    adapter_->dials = 0;
    auto p = makeProxy();
    auto result = urlTest(p, c.url);
    ASSERT_FALSE(result.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(adapter_->dials.load(), c.dials);
    EXPECT_FALSE(p->Alive());
    EXPECT_FALSE(p->AliveForTestUrl(c.url));
    EXPECT_EQ(p->LastDelayForTestUrl(c.url), 65535);
    ASSERT_EQ(p->DelayHistory().size(), 1u);
    EXPECT_EQ(p->DelayHistory()[0].Delay, 0);
    ASSERT_EQ(p->DelayHistoryForTestUrl(c.url).size(), 1u);
    EXPECT_EQ(p->DelayHistoryForTestUrl(c.url)[0].Delay, 0);
  }
}

// The general history receives 12 results and the URL's history 11. With ten kept, both lose their
// early entries, and the zeros of the two failures must be gone.
TEST_F(ProxyTest, HistoriesKeepTheTenNewest) {
  TestHttpServer server(io_, {.status = 204});
  auto p = makeProxy();
  const auto url = urlOf(server);
  // One failure for the general history and one unexpected status for the URL's history;
  // both are the oldest entries and must be the ones dropped.
  ASSERT_FALSE(urlTest(p, "gopher://127.0.0.1/").has_value());
  ASSERT_TRUE(urlTest(p, url, ranges("200")).has_value());
  EXPECT_FALSE(p->AliveForTestUrl(url));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(urlTest(p, url).has_value());

  auto general = p->DelayHistory();
  auto perUrl = p->DelayHistoryForTestUrl(url);
  ASSERT_EQ(general.size(), 10u);
  ASSERT_EQ(perUrl.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_GT(general[i].Delay, 0) << i;
    EXPECT_GT(perUrl[i].Delay, 0) << i;
    if (i > 0) {
      // Within a history the oldest entry comes first.
      EXPECT_LE(general[i - 1].Time, general[i].Time);
    }
  }
  EXPECT_TRUE(p->AliveForTestUrl(url));
  auto extra = p->ExtraDelayHistories();
  // One record for the HTTP URL and one for the gopher URL, which failed before a connection was
  // made but still has its state.
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra.at(url).History.size(), 10u);
  EXPECT_FALSE(extra.at("gopher://127.0.0.1/").Alive);
}

// Measures the same slow set-up twice, 150 ms for the dial and 250 ms for the first answer, with
// unified delay off and then on.
TEST_F(ProxyTest, UnifiedDelayLeavesOutConnectionSetUp) {
  adapter_->dialDelay = 150ms;
  for (bool unified : {false, true}) {
    SCOPED_TRACE(unified ? "unified" : "plain");
    SetUnifiedDelay(unified);
    adapter_->dials = 0;
    TestHttpServer server(io_, {.status = 204, .firstResponseDelay = 250ms});
    auto p = makeProxy();
    auto delay = urlTest(p, urlOf(server));
    ASSERT_TRUE(delay.has_value()) << delay.error().message();
    if (unified) {
      // Dial and the slow first answer are excluded: only the second round trip counts.
      EXPECT_LT(*delay, 150);
      // The time comes from a second request on the same connection; the counts below show one
      // connection and one dial.
      EXPECT_EQ(server.requestLines().size(), 2u);
    } else {
      // 150 ms and 250 ms together: the plain delay includes both.
      EXPECT_GE(*delay, 400);
      EXPECT_EQ(server.requestLines().size(), 1u);
    }
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(adapter_->dials.load(), 1);
    EXPECT_EQ(p->LastDelayForTestUrl(urlOf(server)), *delay);
  }
}

// Collects log lines for a test to look at. The text is copied, since a string_view does not own
// what it points to, and the lock allows writes from several threads.
class CapturingSink : public log::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The server closes after its first answer, so the second request of the unified measurement
// fails. The test must still succeed with the first time, and say so in the log.
TEST_F(ProxyTest, UnifiedDelayFallsBackToTheFirstAnswer) {
  SetUnifiedDelay(true);
  auto sink = std::make_shared<CapturingSink>();
  log::setSink(sink);
  TestHttpServer server(io_, {.status = 204, .firstResponseDelay = 200ms, .closeAfterFirst = true});
  auto p = makeProxy();
  const auto url = urlOf(server);
  auto delay = urlTest(p, url);
  // Comes before the assertions: an ASSERT that fails returns at once and would leave this sink
  // installed for later tests. It also ends the capture before lines is read without the lock.
  log::setSink(nullptr);

  ASSERT_TRUE(delay.has_value()) << delay.error().message();
  EXPECT_GE(*delay, 200);  // the first request's time stands
  EXPECT_TRUE(p->AliveForTestUrl(url));
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_THAT(sink->lines[0], HasSubstr("level=error"));
  EXPECT_THAT(sink->lines[0], HasSubstr("test failed to get the second response from " + url + ": "));
  EXPECT_THAT(sink->lines[1], HasSubstr("level=warning"));
  EXPECT_THAT(sink->lines[1], HasSubstr("It is recommended to use HTTPS for provider.health-check.url"));
}

// Races a URL test against a timer of the caller, with a server that stays silent, once with a
// stream that reacts to cancellation and once with one that does not.
TEST_F(ProxyTest, CallerTimeOutEndsTheTestAndIsRecorded) {
  using namespace asio::experimental::awaitable_operators;
  for (bool honourCancel : {true, false}) {
    SCOPED_TRACE(honourCancel ? "stream honours cancellation" : "stream ignores cancellation");
    adapter_->honourCancel = honourCancel;
    TestHttpServer server(io_, {.silent = true});
    auto p = makeProxy();
    const auto url = urlOf(server);
    const auto started = std::chrono::steady_clock::now();
    // The coroutine reaches its captures through the lambda object, which is a temporary. It lives
    // to the end of this statement, and runOn has returned by then.
    auto winner = runOn(io_, [&]() -> asio::awaitable<std::size_t> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
      // The operator cancels the loser but waits for it to finish, so a test that ignored the
      // cancellation would hold up this line. The index is 0 if the URL test wins and 1 for the
      // timer.
      auto r = co_await (p->URLTest(url, {}) || timer.async_wait(asio::use_awaitable));
      co_return r.index();
    }());
    EXPECT_EQ(winner, 1u);
    // Far below the client's own 30 s limit: the caller's time-out cut the request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The caller got no result, yet the cancelled test must have recorded itself as a failure.
    EXPECT_FALSE(p->Alive());
    EXPECT_FALSE(p->AliveForTestUrl(url));
    ASSERT_EQ(p->DelayHistory().size(), 1u);
    EXPECT_EQ(p->DelayHistory()[0].Delay, 0);
  }
}

// Adds a server certificate from a test CA made afresh for each test. The extra certificates are
// cleared before and after, so trust given in one test does not reach the next.
class ProxyTlsTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    resetExtraCertificates();
    pki_ = velmora::testing::makeTestPki();
    serverTls_.use_certificate_chain(asio::buffer(pki_.serverCertPem));
    serverTls_.use_private_key(asio::buffer(pki_.serverKeyPem), asio::ssl::context::pem);
  }
  void TearDown() override {
    resetExtraCertificates();
    ProxyTest::TearDown();
  }
  velmora::testing::TestPki pki_;
  asio::ssl::context serverTls_{asio::ssl::context::tls_server};
};

// The same proxy and server fail first and then succeed, with the added CA as the one change
// between. The proxy was made before that, so it must not hold on to the trust it started with.
TEST_F(ProxyTlsTest, HttpsTrustsTheExtraCertificates) {
  TestHttpServer server(io_, {.status = 204}, &serverTls_);
  const auto port = std::to_string(server.port());
  auto p = makeProxy();

  auto untrusted = urlTest(p, "https://localhost:" + port + "/generate_204");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error().message(), HasSubstr("certificate verify failed"));

  ASSERT_TRUE(addExtraCertificate(pki_.caPem).has_value());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto delay = urlTest(p, "https://" + host + ":" + port + "/generate_204");
    ASSERT_TRUE(delay.has_value()) << delay.error().message();
    // One success is enough to bring the flag back after the failed test above.
    EXPECT_TRUE(p->Alive());
  }
}

// As in the plain case, but one connection for two requests also means a single TLS handshake,
// which must stay out of the delay together with the 250 ms of the first answer.
TEST_F(ProxyTlsTest, UnifiedDelayOverTlsReusesTheSession) {
  ASSERT_TRUE(addExtraCertificate(pki_.caPem).has_value());
  SetUnifiedDelay(true);
  TestHttpServer server(io_, {.status = 204, .firstResponseDelay = 250ms}, &serverTls_);
  auto p = makeProxy();
  auto delay = urlTest(p, "https://localhost:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(delay.has_value()) << delay.error().message();
  EXPECT_LT(*delay, 150);
  EXPECT_EQ(server.requestLines().size(), 2u);
  EXPECT_EQ(server.connections(), 1);
}

// One test is run first, so that the history and the per-URL state have an entry to show next to
// the fields that describe the adapter.
TEST_F(ProxyTest, MarshalJsonAddsStateToTheAdapterObject) {
  TestHttpServer server(io_, {.status = 204});
  auto p = makeProxy();
  const auto url = urlOf(server);
  auto delay = urlTest(p, url);
  ASSERT_TRUE(delay.has_value());

  auto j = nlohmann::json::parse(p->MarshalJSON());
  EXPECT_EQ(j["type"], "Direct");
  EXPECT_EQ(j["id"], "test-id");
  EXPECT_EQ(j["name"], "test");
  EXPECT_EQ(j["alive"], true);
  EXPECT_EQ(j["udp"], false);
  EXPECT_EQ(j["uot"], false);
  EXPECT_EQ(j["xudp"], false);
  EXPECT_EQ(j["tfo"], true);
  EXPECT_EQ(j["mptcp"], false);
  EXPECT_EQ(j["smux"], false);
  EXPECT_EQ(j["interface"], "eth9");
  EXPECT_EQ(j["routing-mark"], 7);
  EXPECT_EQ(j["provider-name"], "prov");
  EXPECT_EQ(j["dialer-proxy"], "");
  ASSERT_EQ(j["history"].size(), 1u);
  EXPECT_EQ(j["history"][0]["delay"], *delay);
  // The times are written in UTC, which the closing Z marks.
  EXPECT_TRUE(j["history"][0]["time"].get<std::string>().ends_with("Z"));
  ASSERT_TRUE(j["extra"].contains(url));
  EXPECT_EQ(j["extra"][url]["alive"], true);
  EXPECT_EQ(j["extra"][url]["history"].size(), 1u);
}

// Sixteen tests of one proxy run on three threads, eight for each URL. The general history is cut
// to ten of the sixteen, while eight fit into each URL's history and must all be there, so a lost
// update would show.
TEST_F(ProxyTest, ConcurrentTestsShareOneRecord) {
  TestHttpServer server(io_, {.status = 204});
  auto p = makeProxy();
  const std::string urls[] = {urlOf(server, "/a"), urlOf(server, "/b")};
  // Atomic because the completion handlers may run on different threads at once.
  std::atomic<int> ok{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 16; ++i)
    asio::co_spawn(io_, p->URLTest(urls[i % 2], {}), [&](std::exception_ptr e, Result<std::uint16_t> r) {
      // Counted before done, so the last handler can't stop the loop with a success still to be
      // added.
      if (!e && r) ++ok;
      if (++done == 16) io_.stop();  // the server's accept loop would keep the threads running
    });
  std::vector<std::thread> threads;
  // The tests were only queued so far; they begin when these threads run the context.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io_.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(p->DelayHistory().size(), 10u);
  auto extra = p->ExtraDelayHistories();
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra.at(urls[0]).History.size(), 8u);
  EXPECT_EQ(extra.at(urls[1]).History.size(), 8u);
}

// Checks how a URL splits into the metadata for the dial and the header and target for the
// request. A missing port becomes 80 or 443 by scheme and a missing path becomes "/". An address
// goes into DstIP and leaves Host empty; an IPv6 address loses its brackets there but keeps them
// in the host header.
TEST(UrlToDestinationTest, Forms) {
  struct Case {
    const char* url;
    bool https;
    const char* host;  // Host of the metadata
    const char* ip;    // DstIP
    std::uint16_t port;
    const char* hostHeader;
    const char* target;
  } cases[] = {
      {"http://example.com", false, "example.com", nullptr, 80, "example.com", "/"},
      {"HTTPS://Example.com/generate_204", true, "Example.com", nullptr, 443, "Example.com", "/generate_204"},
      {"http://example.com:8080/p?q=1&r", false, "example.com", nullptr, 8080, "example.com:8080", "/p?q=1&r"},
      {"https://[::1]:8443/", true, "", "::1", 8443, "[::1]:8443", "/"},
      {"http://192.0.2.1/x", false, "", "192.0.2.1", 80, "192.0.2.1", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto d = urlToDestination(c.url);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->https, c.https);
    EXPECT_EQ(d->metadata.Host, c.host);
    // Rows without an address expect the default, unset one.
    EXPECT_EQ(d->metadata.DstIP, c.ip ? asio::ip::make_address(c.ip) : asio::ip::address());
    EXPECT_EQ(d->metadata.DstPort, c.port);
    EXPECT_EQ(d->metadata.Type, engine::Type::HTTP);
    EXPECT_EQ(d->metadata.NetWork, NetWork::TCP);
    EXPECT_EQ(d->hostHeader, c.hostHeader);
    EXPECT_EQ(d->target, c.target);
  }
  // In order: no host, a port above 65535, a port with a letter in it, an unclosed bracket, and a
  // scheme that is neither http nor https.
  for (const char* bad : {"http://:80/", "http://h:99999/", "http://h:8x/", "http://[::1/", "ws://h/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(urlToDestination(bad).has_value());
  }
}

}  // namespace
}  // namespace velmora::engine::adapter
