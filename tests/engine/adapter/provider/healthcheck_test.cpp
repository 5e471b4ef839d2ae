/*
 * Runs health checks against a local HTTP server and judges them from outside, by the adapters'
 * dial counts, the proxies' delay records and the captured log lines. The fixture builds proxies
 * that all reach the same server, and the tests that use the network hand runOn a coroutine to
 * work on the fixture's io_context. Checks triggered within one second share a single run, so the
 * waits and intervals that must lead to a new run are set to at least 1100 ms.
 */
#include "engine/adapter/provider/healthcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/adapter/provider/compatible.h"
#include "tests/engine/adapter/provider/fixtures.h"
#include "engine/adapter/proxy.h"

namespace velmora::engine::provider {
namespace {

using namespace std::chrono_literals;
using testing::RoutedAdapter;
using testing::runOn;
using testing::ScopedLogCapture;
using testing::sleepFor;
using testing::TestHttpServer;

class HealthCheckTest : public ::testing::Test {
 protected:
  // `n` proxies "p0".."p<n-1>" that all reach `server`.
  std::vector<ProxyPtr> proxiesTo(const TestHttpServer& server, int n, const std::string& prefix = "p") {
    std::vector<ProxyPtr> out;
    for (int i = 0; i < n; ++i) {
      auto a = std::make_shared<RoutedAdapter>(prefix + std::to_string(i), server.port());
      // The list grows over several calls and keeps creation order, which lets the tests count
      // dials per adapter and look one up by index.
      adapters_.push_back(a);
      out.push_back(adapter::NewProxy(a));
    }
    return out;
  }
  // With a single test URL each tested proxy dials once, so this equals the number of tests run.
  int totalDials() const {
    int n = 0;
    for (const auto& a : adapters_) n += a->dials.load();
    return n;
  }
  // Delay records are looked up by URL text, so tests use this same spelling for the check and for
  // the lookup.
  std::string urlOf(const TestHttpServer& s, const char* path = "/generate_204") const {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
  }
  void runFor(std::chrono::milliseconds d) {
    // The closure holds `d` and lives until the runOn call is over, which is as long as the
    // coroutine needs it.
    runOn(io_, [d]() -> asio::awaitable<int> {
      co_await sleepFor(d);
      co_return 0;
    }());
  }

  // Declared before the adapters so that it is destroyed after them.
  asio::io_context io_;
  std::vector<std::shared_ptr<RoutedAdapter>> adapters_;
};

TEST_F(HealthCheckTest, ConstructionRules) {
  // Without a URL there is nothing to run on a schedule: the 300 s interval becomes 0 and the
  // expected status is dropped. The timeout of 0 turns into the 5000 ms default.
  auto none = HealthCheck::create({}, {.url = "", .timeoutMs = 0, .interval = 300s, .expected = {{200, 204}}});
  EXPECT_EQ(none->interval().count(), 0);
  EXPECT_FALSE(none->autoCheck());
  EXPECT_TRUE(none->expected().empty());
  EXPECT_EQ(none->timeoutMs(), 5000u);

  auto some =
      HealthCheck::create({}, {.url = "http://x/", .timeoutMs = 1200, .interval = 300s, .expected = {{204, 204}}});
  EXPECT_EQ(some->interval(), std::chrono::milliseconds(300s));
  EXPECT_EQ(some->timeoutMs(), 1200u);
  EXPECT_EQ(some->expected().size(), 1u);

  // An empty member list is refused even when no health check is passed.
  auto empty = CompatibleProvider::create("g", {}, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "provider need one proxy at least");
}

TEST_F(HealthCheckTest, AtMostTenTestsRunAtOnce) {
  TestHttpServer server(io_, {});
  auto proxies = proxiesTo(server, 25);
  // The adapters count a dial as active only during this delay, so it has to be long compared with
  // the 5 ms sampling step below for the peak to be seen.
  for (auto& a : adapters_) a->dialDelayMs = 80;
  int peak = 0;
  auto hc = HealthCheck::create(proxies, {.url = urlOf(server)});
  // Tests under way, summed over all adapters, sampled while the check runs.
  runOn(io_, [&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    bool done = false;
    // Runs beside the sampling loop. The references stay valid because the enclosing coroutine
    // does not end until `done` is set.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await hc->check();
          done = true;
        },
        asio::detached);
    while (!done) {
      int now = 0;
      for (auto& a : adapters_) now += a->active.load();
      peak = std::max(peak, now);
      co_await sleepFor(5ms);
    }
    co_return 0;
  }());
  EXPECT_EQ(totalDials(), 25);
  // Equality tests both sides: the limit is not exceeded, and 25 proxies are enough to reach it.
  EXPECT_EQ(peak, static_cast<int>(kMaxConcurrentTests));
  for (auto& p : proxies) EXPECT_NE(p->LastDelayForTestUrl(urlOf(server)), kDelayUnknown) << p->Name();
}

TEST_F(HealthCheckTest, TriggersWithinOneSecondShareOneCheck) {
  // The delayed response keeps the first run busy while the other four triggers come in.
  TestHttpServer server(io_, {.firstResponseDelay = 50ms});
  auto proxies = proxiesTo(server, 3);
  auto hc = HealthCheck::create(proxies, {.url = urlOf(server)});
  runOn(io_, [&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    int finished = 0;
    for (int i = 0; i < 5; ++i)
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await hc->check();
            ++finished;
          },
          asio::detached);
    while (finished < 5) co_await sleepFor(5ms);
    co_await hc->check();  // just done: served from the last run
    co_return 0;
  }());
  // Six triggers so far, five together and one right after, have cost one run of three dials.
  EXPECT_EQ(totalDials(), 3);
  // Waits beyond the one-second window, so the next trigger starts a run of its own and the total
  // goes from 3 to 6.
  runFor(1100ms);
  runOn(io_, [&]() -> asio::awaitable<int> {
    co_await hc->check();
    co_return 0;
  }());
  EXPECT_EQ(totalDials(), 6);
}

TEST_F(HealthCheckTest, ATestRunsUnderTheTimeOut) {
  // The server accepts a test but does not answer, so only the 150 ms limit can end it.
  TestHttpServer server(io_, {.silent = true});
  auto proxies = proxiesTo(server, 2);
  auto hc = HealthCheck::create(proxies, {.url = urlOf(server), .timeoutMs = 150});
  const auto start = std::chrono::steady_clock::now();
  runOn(io_, [&]() -> asio::awaitable<int> {
    co_await hc->check();
    co_return 0;
  }());
  // A loose bound that tolerates a slow machine and still lies well below the 5000 ms default.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (auto& p : proxies) {
    EXPECT_FALSE(p->AliveForTestUrl(urlOf(server)));
    // A test that timed out is recorded too, as one entry of the history.
    EXPECT_EQ(p->DelayHistoryForTestUrl(urlOf(server)).size(), 1u);
  }
}

TEST_F(HealthCheckTest, ExtraUrlsWithFiltersAndExpectedStatus) {
  TestHttpServer server(io_, {});
  std::vector<ProxyPtr> proxies = proxiesTo(server, 2, "hk-");
  auto us = proxiesTo(server, 1, "us-");
  proxies.insert(proxies.end(), us.begin(), us.end());
  const auto main = urlOf(server, "/main");
  const auto hkOnly = urlOf(server, "/hk");
  const auto strict = urlOf(server, "/strict");
  auto hc = HealthCheck::create(proxies, {.url = main});

  // Has to be in place before the registrations, whose log lines are counted below.
  ScopedLogCapture logs;
  // The blanks around the URL go away. The filter is split at the backticks into hk-0 and hk-1,
  // each trimmed, and the empty pieces after them are dropped.
  hc->registerExtraUrl("  " + hkOnly + " ", {}, "hk-0` hk-1 ``", 60s);
  hc->registerExtraUrl(hkOnly, {}, "hk-1`hk-0", 60s);  // already there: names merge
  // Accepts 200 only, while the server replies 204, so every proxy ends up not alive for this URL.
  hc->registerExtraUrl(strict, {{200, 200}}, "", 60s);
  hc->registerExtraUrl("   ", {}, "", 60s);
  hc->registerExtraUrl(main, {}, "", 60s);
  // One line for the blank URL and one for the main URL, which is already being tested and cannot
  // be registered as an extra.
  EXPECT_EQ(logs.sink->count("ignore invalid health check url"), 2);
  EXPECT_EQ(logs.sink->count("exists"), 1);
  // No interval of its own yet: it takes the first group's.
  EXPECT_EQ(hc->interval(), std::chrono::milliseconds(60s));
  // The second registration named the same two proxies in reverse order, and neither appears
  // twice. An empty list means no filter.
  EXPECT_EQ(hc->extraUrls(),
            (std::map<std::string, std::vector<std::string>>{{hkOnly, {"hk-0", "hk-1"}}, {strict, {}}}));

  runOn(io_, [&]() -> asio::awaitable<int> {
    co_await hc->check();
    co_return 0;
  }());
  for (auto& p : proxies) {
    SCOPED_TRACE(p->Name());
    EXPECT_TRUE(p->AliveForTestUrl(main));
    // us-0 is not tested against this URL at all, so its history stays empty instead of showing a
    // failure.
    EXPECT_EQ(p->DelayHistoryForTestUrl(hkOnly).size(), p->Name().starts_with("hk-") ? 1u : 0u);
    // 204 is not what this URL expects.
    EXPECT_FALSE(p->AliveForTestUrl(strict));
  }
  EXPECT_EQ(logs.sink->count("Start New Health Checking {"), 1);
  EXPECT_EQ(logs.sink->count("Finish A Health Checking {"), 1);
  EXPECT_EQ(logs.sink->count("Health Checked, proxy: hk-0, url: " + main + ", alive: true"), 1);
}

// Once a group registers the URL without a filter, every proxy has to be tested. That clears the
// earlier `hk`, and the later `us` must not narrow the list again.
TEST_F(HealthCheckTest, AGroupWithoutFilterKeepsTheUrlUnfiltered) {
  TestHttpServer server(io_, {});
  auto proxies = proxiesTo(server, 1, "hk-");
  auto hc = HealthCheck::create(proxies, {.url = urlOf(server, "/main")});
  const auto shared = urlOf(server, "/shared");
  hc->registerExtraUrl(shared, {}, "hk", 60s);
  hc->registerExtraUrl(shared, {}, "", 60s);
  hc->registerExtraUrl(shared, {}, "us", 60s);
  EXPECT_EQ(hc->extraUrls().at(shared), std::vector<std::string>{});
}

TEST_F(HealthCheckTest, PeriodicLoopSkipsWhileLazyAndUntouched) {
  TestHttpServer server(io_, {});
  struct Case {
    const char* name;
    bool lazy;
    bool touch;
    int checks;  // the first at once, then one per tick that is not skipped
  } cases[] = {
      {"lazy and unused: only the first check", true, false, 1},
      {"lazy but touched", true, true, 3},
      {"not lazy", false, false, 3},
  };
  // Ticks further apart than the one-second window in which checks are shared; the
  // three cases run side by side.
  constexpr auto kInterval = 1100ms;
  std::vector<std::shared_ptr<CompatibleProvider>> providers;
  for (const auto& c : cases) {
    // One proxy per case, so adapters_[k] belongs to cases[k] in the comparisons below.
    auto proxies = proxiesTo(server, 1, c.name);
    auto hc = HealthCheck::create(proxies, {.url = urlOf(server), .interval = kInterval, .lazy = c.lazy});
    providers.push_back(CompatibleProvider::create(c.name, proxies, hc).value());
  }
  ScopedLogCapture logs;
  for (auto& pd : providers) ASSERT_TRUE(pd->Initial(io_.get_executor()));
  runOn(io_, [&]() -> asio::awaitable<int> {
    // The loop lasts about 2.5 s. Besides the check at the start, ticks fall at 1100 and 2200 ms,
    // which makes 3 checks, or 1 where both ticks are skipped. Touching every 100 ms makes sure
    // each tick sees a recent use.
    for (int i = 0; i < 25; ++i) {
      for (std::size_t k = 0; k < providers.size(); ++k)
        if (cases[k].touch) providers[k]->Touch();
      co_await sleepFor(100ms);
    }
    co_return 0;
  }());
  for (auto& pd : providers) ASSERT_TRUE(pd->Close());
  for (std::size_t k = 0; k < providers.size(); ++k)
    EXPECT_EQ(adapters_[k]->dials.load(), cases[k].checks) << cases[k].name;
  // Both lines come from the lazy, untouched provider, one for each tick.
  EXPECT_EQ(logs.sink->count("Skip once health check because we are lazy"), 2);

  // Closed: no further checks.
  runFor(1300ms);
  for (std::size_t k = 0; k < providers.size(); ++k)
    EXPECT_EQ(adapters_[k]->dials.load(), cases[k].checks) << cases[k].name;
}

TEST_F(HealthCheckTest, EmptyUrlIsSkippedWithALogLine) {
  TestHttpServer server(io_, {});
  auto proxies = proxiesTo(server, 2);
  auto hc = HealthCheck::create(proxies, {.url = ""});
  ScopedLogCapture logs;
  runOn(io_, [&]() -> asio::awaitable<int> {
    co_await hc->check();
    co_return 0;
  }());
  // The check still completes normally. It just dials nobody and writes a single line for the
  // whole run, not one per proxy.
  EXPECT_EQ(totalDials(), 0);
  EXPECT_EQ(logs.sink->count("Health Check has been skipped due to testUrl is empty, {"), 1);
}

}  // namespace
}  // namespace velmora::engine::provider
