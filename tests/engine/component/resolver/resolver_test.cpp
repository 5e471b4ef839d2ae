/*
 * Exercises name resolution through coroutines that runFor drives on an io_context. Each lookup
 * result has two layers: the outer one is empty when the wait ran out, and the inner Result holds
 * either addresses or an error, so tests check the outer layer before they look inside. The system
 * resolver takes its blocking call from Options::lookup, which lets a test count, delay or fail
 * lookups without a network. The preference test works on a FakeResolver filled with fixed answers
 * instead.
 */
#include "engine/component/resolver/resolver.h"

#include <atomic>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "tests/engine/component/dialer/dial_test_support.h"

namespace velmora::engine::resolver {
namespace {

using namespace std::chrono_literals;
using velmora::testing::runFor;
namespace ip = asio::ip;

TEST(ResolverLiteral, AnswersWithoutLookingUp) {
  struct Case {
    const char* host;
    Family family;
    const char* want;  // address text, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", Family::Any, "127.0.0.1", true},
      {"127.0.0.1", Family::V4, "127.0.0.1", true},
      {"127.0.0.1", Family::V6, "ip version error", false},
      {"::1", Family::V4, "ip version error", false},
      {"[::1]", Family::V6, "::1", true},
      {"::ffff:10.1.2.3", Family::V4, "10.1.2.3", true},
  };
  std::atomic<int> calls{0};
  SystemResolver::Options options;
  options.lookup = [&](const std::string&, int) -> Result<Addresses> {
    ++calls;
    return fail("must not be called");
  };
  SystemResolver system(options);
  for (const auto& c : cases) {
    asio::io_context io;
    auto got = runFor(io, system.Lookup(c.host, c.family));
    // Only the outer layer is asserted here, because for some rows an inner error is the wanted
    // answer.
    ASSERT_TRUE(got) << c.host;
    if (c.ok) {
      ASSERT_TRUE(*got) << c.host << ": " << got->error().message();
      ASSERT_EQ((*got)->size(), 1u);
      EXPECT_EQ((*got)->front().to_string(), c.want) << c.host;
    } else {
      ASSERT_FALSE(*got) << c.host;
      EXPECT_EQ(got->error().message(), c.want) << c.host;
    }
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(lookupLiteral("example.com", Family::Any));
}

TEST(SystemResolver, LooksUpLocalhostWithGetaddrinfo) {
  SystemResolver system;
  asio::io_context io;
  auto got = runFor(io, system.LookupIPv4("localhost"));
  ASSERT_TRUE(got && *got) << (got ? got->error().message() : "timed out");
  // Searches the whole list, since localhost may have several addresses in whatever order the
  // system gives them.
  EXPECT_NE(std::find((*got)->begin(), (*got)->end(), ip::make_address("127.0.0.1")), (*got)->end());
  for (const auto& a : **got) EXPECT_TRUE(a.is_v4());
}

// A slow system lookup runs on the pool: the I/O thread keeps serving timers, and the
// lookup gives up at its time-out while the pool thread is still busy.
TEST(SystemResolver, SlowLookupRunsOffTheIoThreadAndTimesOut) {
  std::atomic<bool> ranOnIoThread{false};
  // The comparison in the lookup means something only as long as runFor drives io on the calling
  // thread.
  std::thread::id ioThread = std::this_thread::get_id();
  SystemResolver::Options options;
  options.timeout = 200ms;
  options.lookup = [&](const std::string&, int) -> Result<Addresses> {
    if (std::this_thread::get_id() == ioThread) ranOnIoThread = true;
    // 800ms is longer than both the 200ms time-out and the 700ms bound below, so a resolver that
    // waited for this call could not pass.
    std::this_thread::sleep_for(800ms);
    return Addresses{ip::make_address("192.0.2.1")};
  };
  SystemResolver system(options);
  asio::io_context io;
  int ticks = 0;
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) {
      timer.expires_after(40ms);
      co_await timer.async_wait(asio::use_awaitable);
      ++ticks;
    }
  };
  // Spawned before runFor so that the ticker is already queued when the context starts. Its three
  // waits of 40ms take about 120ms and so fit inside the 200ms time-out; a blocked I/O thread
  // would leave ticks below 3.
  asio::co_spawn(io, ticker(), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  auto got = runFor(io, system.LookupIP("slow.example"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_NE(got->error().message().find("timed out"), std::string::npos) << got->error().message();
  EXPECT_EQ(ticks, 3);
  EXPECT_LT(elapsed, 700ms);
  EXPECT_FALSE(ranOnIoThread.load());
}

TEST(SystemResolver, KeepsOnlyTheAskedFamilyAndReportsFailures) {
  SystemResolver::Options options;
  options.lookup = [](const std::string& host, int) -> Result<Addresses> {
    if (host == "broken.example") return fail("lookup broken.example: server misbehaving");
    // Answers both families whatever was asked, as a misbehaving stand-in might.
    return Addresses{ip::make_address("::ffff:192.0.2.7"), ip::make_address("2001:db8::7")};
  };
  SystemResolver system(options);
  asio::io_context io;
  auto v4 = runFor(io, system.LookupIPv4("both.example"));
  ASSERT_TRUE(v4 && *v4);
  ASSERT_EQ((*v4)->size(), 1u);
  EXPECT_EQ((*v4)->front(), ip::make_address("192.0.2.7"));  // unmapped
  auto v6 = runFor(io, system.LookupIPv6("both.example"));
  ASSERT_TRUE(v6 && *v6);
  ASSERT_EQ((*v6)->size(), 1u);
  EXPECT_EQ((*v6)->front(), ip::make_address("2001:db8::7"));
  auto broken = runFor(io, system.LookupIP("broken.example"));
  ASSERT_TRUE(broken && !*broken);
  EXPECT_EQ(broken->error().message(), "lookup broken.example: server misbehaving");
}

TEST(ResolveIPWithPrefer, PicksByPreference) {
  auto fake = std::make_shared<velmora::testing::FakeResolver>();
  fake->answers["both.example"] = {ip::make_address("192.0.2.1"), ip::make_address("2001:db8::1")};
  fake->answers["v4.example"] = {ip::make_address("192.0.2.2")};
  struct Case {
    const char* host;
    DNSPrefer prefer;
    const char* want;  // empty: an error
  };
  const Case cases[] = {
      {"both.example", DNSPrefer::DualStack, "192.0.2.1"},
      {"both.example", DNSPrefer::IPv4Only, "192.0.2.1"},
      {"both.example", DNSPrefer::IPv6Only, "2001:db8::1"},
      {"both.example", DNSPrefer::IPv4Prefer, "192.0.2.1"},
      {"both.example", DNSPrefer::IPv6Prefer, "2001:db8::1"},
      {"v4.example", DNSPrefer::IPv6Prefer, "192.0.2.2"},
      {"v4.example", DNSPrefer::IPv6Only, ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto got = runFor(io, ResolveIPWithPrefer(fake, c.host, c.prefer));
    ASSERT_TRUE(got);
    if (*c.want) {
      ASSERT_TRUE(*got) << c.host << " " << toString(c.prefer) << ": " << got->error().message();
      EXPECT_EQ((*got)->to_string(), c.want) << c.host << " " << toString(c.prefer);
    } else {
      EXPECT_FALSE(*got) << c.host << " " << toString(c.prefer);
    }
  }
}

TEST(DNSPrefer, TextsRoundTrip) {
  // The enumerators are walked by number with the bound written out, so a value above 4 is not
  // covered until the bound is raised.
  for (int v = 0; v <= 4; ++v) {
    const auto p = static_cast<DNSPrefer>(v);
    EXPECT_EQ(parseDNSPrefer(toString(p)), p);
  }
  EXPECT_EQ(parseDNSPrefer("IPv6-Prefer"), DNSPrefer::IPv6Prefer);
  EXPECT_FALSE(parseDNSPrefer("ipv5"));
  EXPECT_FALSE(parseDNSPrefer(""));
}

}  // namespace
}  // namespace velmora::engine::resolver
