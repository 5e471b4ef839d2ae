// Groups over proxies that reach real local HTTP servers: delays measured by the health
// check decide the members, dials go through and fail for real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outboundgroup/fallback.h"
#include "engine/adapter/outboundgroup/parser.h"
#include "engine/adapter/outboundgroup/urltest.h"
#include "tests/engine/adapter/provider/fixtures.h"
#include "engine/adapter/proxy.h"

namespace velmora::engine::outboundgroup {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::RoutedAdapter;
using testing::runOn;
using testing::ScopedLogCapture;
using testing::ServerBehaviour;
using testing::sleepFor;
using testing::TestHttpServer;

class LiveGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& p : outbound::BuiltinProxies()) proxies_[p->Name()] = p;
  }

  // A server answering 204 after `delay`.
  TestHttpServer& server(std::chrono::milliseconds delay) {
    servers_.push_back(std::make_unique<TestHttpServer>(io_, ServerBehaviour{.firstResponseDelay = delay}));
    return *servers_.back();
  }
  std::shared_ptr<RoutedAdapter> member(const std::string& name, std::uint16_t port,
                                        AdapterType type = AdapterType::Vless) {
    auto a = std::make_shared<RoutedAdapter>(name, port, type);
    adapters_[name] = a;
    proxies_[name] = adapter::NewProxy(a);
    allProxies_.push_back(name);
    return a;
  }
  std::uint16_t closedPort() {
    engine::testing::tcp::acceptor a(io_, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
  }
  template <class T = GroupBase>
  std::shared_ptr<T> parse(const std::string& yaml) {
    auto g = ParseProxyGroup(YAML::Load(yaml), proxies_, providers_, allProxies_, {}, io_.get_executor());
    EXPECT_TRUE(g) << g.error().message();
    return g ? std::dynamic_pointer_cast<T>(*g) : nullptr;
  }
  // Checks of one provider within a second of each other share one run; tests that
  // check again wait that long first.
  void checkAgain(GroupBase& g) {
    settle(1050ms);
    check(g);
  }
  void check(GroupBase& g) {
    runOn(io_, [&]() -> asio::awaitable<int> {
      co_await g.healthCheck();
      co_return 0;
    }());
  }
  Result<ConnPtr> dial(ProxyAdapter& g) {
    Metadata m;
    m.Host = "example.com";
    m.DstPort = 80;
    return runOn(io_, g.DialContext(m));
  }
  void settle(std::chrono::milliseconds d = 60ms) {
    runOn(io_, [d]() -> asio::awaitable<int> {
      co_await sleepFor(d);
      co_return 0;
    }());
  }
  // Any URL: the members reach their own server whatever the destination.
  std::string url() const { return "http://127.0.0.1:9/generate_204"; }

  asio::io_context io_;
  std::vector<std::unique_ptr<TestHttpServer>> servers_;
  std::map<std::string, std::shared_ptr<RoutedAdapter>> adapters_;
  ProxyMap proxies_;
  provider::ProviderMap providers_;
  std::vector<std::string> allProxies_;
};

TEST_F(LiveGroupTest, UrlTestPicksTheFastestAndHonoursTheTolerance) {
  member("slow", server(400ms).port());
  member("fast", server(20ms).port());
  member("mid", server(150ms).port());
  auto g = parse<URLTest>("{name: auto, type: url-test, url: '" + url() + "', proxies: [slow, fast, mid]}");
  ASSERT_TRUE(g);
  check(*g);
  EXPECT_EQ(g->Now(), "fast");
  EXPECT_NE(proxies_["fast"]->LastDelayForTestUrl(url()), kDelayUnknown);

  // Tolerance 100: the current member (300 ms) stays against 250 ms, gives way to 40 ms.
  member("current", server(300ms).port());
  auto other = member("other", server(500ms).port());
  auto t =
      parse<URLTest>("{name: tol, type: url-test, tolerance: 100, url: '" + url() + "', proxies: [current, other]}");
  ASSERT_TRUE(t);
  check(*t);
  ASSERT_EQ(t->Now(), "current");
  other->port = server(250ms).port();
  checkAgain(*t);
  EXPECT_EQ(t->Now(), "current");
  other->port = server(40ms).port();
  checkAgain(*t);
  EXPECT_EQ(t->Now(), "other");
}

TEST_F(LiveGroupTest, FallbackDropsAMemberThatDies) {
  auto first = member("first", server(0ms).port());
  member("second", server(0ms).port());
  auto g = parse<Fallback>("{name: fb, type: fallback, url: '" + url() + "', proxies: [first, second]}");
  ASSERT_TRUE(g);
  check(*g);
  EXPECT_EQ(g->Now(), "first");
  ASSERT_TRUE(g->Set("first"));
  first->port = closedPort();
  checkAgain(*g);
  EXPECT_EQ(g->Now(), "second");
  EXPECT_EQ(g->fixed(), "");

  // Fixing a dead member tests it once at once; it comes back when it answers again.
  first->port = servers_[0]->port();
  const int dials = first->dials.load();
  ASSERT_TRUE(g->Set("first"));
  settle(200ms);
  EXPECT_EQ(first->dials.load(), dials + 1);
  EXPECT_EQ(g->Now(), "first");
}

TEST_F(LiveGroupTest, DialsJoinTheChainThroughNestedGroups) {
  member("node", server(0ms).port());
  auto inner = parse<Selector>("{name: inner, type: select, proxies: [node]}");
  proxies_["inner"] = adapter::NewProxy(inner);
  auto outer = parse<Selector>("{name: outer, type: select, proxies: [inner, DIRECT]}");
  ASSERT_TRUE(outer);
  auto conn = dial(*outer);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->Chains(), (std::vector<std::string>{"node", "inner", "outer"}));
  Metadata m;
  EXPECT_EQ(outer->Unwrap(m, false)->Name(), "inner");
}

TEST_F(LiveGroupTest, GroupUrlTestOfAllMembers) {
  member("up", server(10ms).port());
  member("down", closedPort());
  auto g = parse<Selector>("{name: s, type: select, proxies: [up, down]}");
  auto delays = runOn(io_, g->URLTest(url(), {}));
  ASSERT_TRUE(delays) << delays.error().message();
  EXPECT_EQ(delays->size(), 1u);
  EXPECT_TRUE(delays->contains("up"));
  EXPECT_FALSE(proxies_["down"]->AliveForTestUrl(url()));

  auto dead = parse<Selector>("{name: d, type: select, proxies: [down]}");
  auto none = runOn(io_, dead->URLTest(url(), {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "get delay: all proxies timeout");
}

// Dial failures counted against a provider that records its checks; each check takes a
// while, so failures that arrive meanwhile find it running.
class DialFailureTest : public LiveGroupTest {
 protected:
  std::shared_ptr<URLTest> groupOver(const std::shared_ptr<RoutedAdapter>& a, unsigned timeoutMs = 3000) {
    pd_ = std::make_shared<FakeProvider>("pd", std::vector<ProxyPtr>{adapter::NewProxy(a)});
    pd_->checkMs = 300;
    GroupBaseOption o;
    o.name = "g";
    o.providers = {pd_};
    o.emptyFallback = proxies_["COMPATIBLE"];
    o.testTimeoutMs = timeoutMs;
    o.executor = io_.get_executor();
    return URLTest::create(std::move(o), {}).value();
  }
  std::shared_ptr<FakeProvider> pd_;
};

TEST_F(DialFailureTest, FiveFailuresInTheWindowTriggerOneCheck) {
  auto a = member("node", 9);
  a->failWith("handshake failed");
  auto g = groupOver(a);
  ScopedLogCapture logs;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(dial(*g));
    settle(5ms);
  }
  settle();
  EXPECT_EQ(pd_->checks.load(), 0);
  EXPECT_EQ(g->failedTimes(), 4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(dial(*g));
    settle(5ms);
  }
  settle();
  EXPECT_EQ(pd_->checks.load(), 1);
  EXPECT_TRUE(g->healthCheckRunning());
  settle(400ms);
  EXPECT_FALSE(g->healthCheckRunning());
  EXPECT_EQ(g->failedTimes(), 0);
  EXPECT_EQ(pd_->checks.load(), 1);
  EXPECT_EQ(logs.sink->count("ProxyGroup: g first failed"), 1);
  EXPECT_EQ(logs.sink->count("ProxyGroup: g failed count: 2"), 1);
  EXPECT_GE(logs.sink->count("because g failed multiple times, activate health check"), 1);
}

TEST_F(DialFailureTest, AFailureAfterTheWindowStartsAgain) {
  auto a = member("node", 9);
  a->failWith("handshake failed");
  auto g = groupOver(a, 100);
  ASSERT_FALSE(dial(*g));
  ASSERT_FALSE(dial(*g));
  settle(20ms);
  EXPECT_EQ(g->failedTimes(), 2);
  settle(150ms);
  ASSERT_FALSE(dial(*g));
  settle(20ms);
  EXPECT_EQ(g->failedTimes(), 0);
  ASSERT_FALSE(dial(*g));
  settle(20ms);
  EXPECT_EQ(g->failedTimes(), 1);
  EXPECT_EQ(pd_->checks.load(), 0);
}

TEST_F(DialFailureTest, RefusedTriggersAtOnceAndSomeFailuresDoNotCount) {
  auto refused = member("refused", closedPort());
  auto g = groupOver(refused);
  ASSERT_FALSE(dial(*g));
  settle();
  EXPECT_EQ(pd_->checks.load(), 1);

  struct Case {
    const char* name;
    AdapterType type;
    const char* error;
  } ignored[] = {
      {"a direct member", AdapterType::Direct, "connect: connection refused"},
      {"a reject member", AdapterType::Reject, "handshake failed"},
      {"not supported", AdapterType::Vless, "proxy x: the tuic protocol is not supported by this build"},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    auto a = member(c.name, 9, c.type);
    a->failWith(c.error);
    auto ig = groupOver(a);
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(dial(*ig));
    settle();
    EXPECT_EQ(ig->failedTimes(), 0);
    EXPECT_EQ(pd_->checks.load(), 0);
  }
}

TEST_F(DialFailureTest, TheFirstWriteReportsAHandshakeThatTravelsWithThePayload) {
  auto a = member("node", 9);
  a->handshakeConn = true;
  a->handshakeError = asio::error::connection_refused;
  auto g = groupOver(a);
  auto conn = dial(*g);
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->Chains(), std::vector<std::string>{"g"});
  runOn(io_, [&]() -> asio::awaitable<int> {
    char byte = 'x';
    auto [ec, n] = co_await (*conn)->async_write_some(asio::buffer(&byte, 1), engine::testing::kTuple);
    EXPECT_TRUE(ec);
    co_return 0;
  }());
  settle();
  EXPECT_EQ(pd_->checks.load(), 1);

  // A first write that goes through clears the count of earlier failures.
  auto b = member("flaky", 9);
  b->failWith("handshake failed");
  auto h = groupOver(b);
  ASSERT_FALSE(dial(*h));
  ASSERT_FALSE(dial(*h));
  settle(20ms);
  ASSERT_EQ(h->failedTimes(), 2);
  b->failWith("");
  b->handshakeConn = true;
  b->handshakeError = {};
  auto ok = dial(*h);
  ASSERT_TRUE(ok);
  runOn(io_, [&]() -> asio::awaitable<int> {
    char byte = 'x';
    auto [ec, n] = co_await (*ok)->async_write_some(asio::buffer(&byte, 1), engine::testing::kTuple);
    EXPECT_FALSE(ec);
    co_return 0;
  }());
  EXPECT_EQ(h->failedTimes(), 0);
}

}  // namespace
}  // namespace velmora::engine::outboundgroup

namespace velmora::engine::outboundgroup {
namespace {

// Dials, checks, choices and reads of one url-test and one fallback group from four I/O
// threads and two plain threads at once; the members are live servers and refused ports.
TEST(ConcurrentGroupTest, DialsChecksAndChoicesAtOnce) {
  asio::io_context pool;
  // Without the guard run() would return as soon as the pool had no work, and the threads could
  // end before the dials are posted.
  auto guard = asio::make_work_guard(pool);
  std::vector<std::unique_ptr<TestHttpServer>> servers;
  ProxyMap proxies;
  for (auto& p : outbound::BuiltinProxies()) proxies[p->Name()] = p;
  std::vector<std::string> names;
  std::uint16_t refusedPort;
  {
    engine::testing::tcp::acceptor a(pool, {asio::ip::address_v4::loopback(), 0});
    refusedPort = a.local_endpoint().port();
  }
  for (int i = 0; i < 6; ++i) {
    const std::string name = "m" + std::to_string(i);
    std::uint16_t port = refusedPort;
    // m0 and m3 get the refused port; m1, m2, m4 and m5 get servers that answer after 5, 10, 20
    // and 25 ms.
    if (i % 3 != 0) {
      servers.push_back(std::make_unique<TestHttpServer>(pool, ServerBehaviour{.firstResponseDelay = i * 5ms}));
      port = servers.back()->port();
    }
    proxies[name] = adapter::NewProxy(std::make_shared<RoutedAdapter>(name, port));
    names.push_back(name);
  }
  provider::ProviderMap providers;
  std::string list = "[m0, m1, m2, m3, m4, m5]";
  const std::string url = "http://127.0.0.1:9/generate_204";
  auto parse = [&](const std::string& yaml) {
    return std::dynamic_pointer_cast<GroupBase>(
        ParseProxyGroup(YAML::Load(yaml), proxies, providers, names, {}, pool.get_executor()).value());
  };
  auto ut = parse("{name: ut, type: url-test, timeout: 1000, url: '" + url + "', proxies: " + list + "}");
  auto fb = parse("{name: fb, type: fallback, timeout: 1000, url: '" + url + "', proxies: " + list + "}");
  // The map started empty, so whatever it holds was added while parsing the two groups. Starting
  // the providers comes before the pool threads run.
  for (auto& [name, pd] : providers) ASSERT_TRUE(pd->Initial(pool.get_executor()));

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { pool.run(); });

  constexpr int kDials = 300;
  std::atomic<int> done{0}, connected{0};
  for (int i = 0; i < kDials; ++i) {
    auto group = i % 2 ? ut : fb;
    // co_spawn receives the closure itself, not the result of calling it, and keeps it alive, so
    // the captures last as long as the coroutine.
    asio::co_spawn(
        pool,
        [group, &done, &connected]() -> asio::awaitable<void> {
          Metadata m;
          m.Host = "example.com";
          m.DstPort = 80;
          auto conn = co_await group->DialContext(m);
          if (conn) {
            ++connected;
            (*conn)->close();
          }
          ++done;
        },
        asio::detached);
  }
  std::atomic<bool> stop{false};
  std::thread chooser([&] {
    auto* selectable = dynamic_cast<SelectAble*>(ut.get());
    auto* fixable = dynamic_cast<SelectAble*>(fb.get());
    // The cap of 2000 rounds ends the loop even if stop comes late. The indexes are one apart, so
    // the two groups are told to take different members.
    for (int i = 0; !stop && i < 2000; ++i) {
      (void)selectable->Set(names[static_cast<std::size_t>(i) % names.size()]);
      fixable->ForceSet(names[static_cast<std::size_t>(i + 1) % names.size()]);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread reader([&] {
    for (int i = 0; !stop && i < 2000; ++i) {
      EXPECT_FALSE(ut->Now().empty());
      EXPECT_FALSE(fb->MarshalJSON().empty());
      EXPECT_EQ(fb->Proxies()->size(), names.size());
      std::this_thread::sleep_for(1ms);
    }
  });

  // A dial that hangs shows up as a short count after 30 seconds instead of holding this loop for
  // ever.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (done.load() < kDials && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  stop = true;
  chooser.join();
  reader.join();
  EXPECT_EQ(done.load(), kDials);
  EXPECT_GT(connected.load(), 0);

  // Let the triggered checks finish, then the choices settle on live members.
  while (ut->healthCheckRunning() || fb->healthCheckRunning()) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1100ms);
  std::atomic<bool> checked{false};
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        co_await ut->healthCheck();
        co_await fb->healthCheck();
        checked = true;
      },
      asio::detached);
  while (!checked) std::this_thread::sleep_for(10ms);
  // The chooser may have left either group pinned to m0 or m3, so the names are cleared first. The
  // url-test group also needs its kept choice dropped; fallback goes by the alive state on each
  // call.
  dynamic_cast<SelectAble*>(ut.get())->ForceSet("");
  dynamic_cast<URLTest*>(ut.get())->resetFast();
  dynamic_cast<SelectAble*>(fb.get())->ForceSet("");
  for (auto& g : {ut, fb}) {
    const auto now = g->Now();
    EXPECT_TRUE(now != "m0" && now != "m3") << g->Name() << " chose refused member " << now;
  }

  // Providers close while the pool still runs. Then stop makes run() return in the four threads,
  // and they must be joined before the pool and the variables they use are destroyed.
  for (auto& [name, pd] : providers) ASSERT_TRUE(pd->Close());
  guard.reset();
  pool.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace velmora::engine::outboundgroup
