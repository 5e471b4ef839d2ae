/*
 * Checks the coroutine helpers for time limits, for running work on another executor and for
 * reporting escaped exceptions. Real io_contexts and timers are used, run either on the test's own
 * thread or by small thread pools whose results come back through futures. Coroutines that name
 * the reason they stopped let a test tell a time limit, a forwarded cancellation and a wrong
 * executor apart.
 */
#include "engine/common/asio.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"

namespace {

using namespace velmora;
using namespace velmora::engine;
using namespace std::chrono_literals;

// The wait's result is dropped, so a cancelled timer still yields the value; the error the test
// sees for the slow case therefore comes from withTimeout.
asio::awaitable<Result<int>> after(std::chrono::milliseconds delay, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kTuple);
  co_return value;
}

TEST(AsioHelpersTest, WithTimeoutPassesResultsAndStopsSlowOperations) {
  asio::io_context io;
  auto fast = asio::co_spawn(io, withTimeout(after(1ms, 7), 2s, "fast"), asio::use_future);
  auto slow = asio::co_spawn(io, withTimeout(after(10s, 8), 20ms, "dial example.com"), asio::use_future);
  const auto start = std::chrono::steady_clock::now();
  io.run();
  // The slow operation was cancelled: io.run() did not wait for its 10 s timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto a = fast.get();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, 7);
  auto b = slow.get();
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "dial example.com: i/o timeout");
}

// An io_context run by `n` threads until the pool is destroyed.
class Pool {
 public:
  // The work guard is made before the threads start. Without it run() could find nothing to do and
  // the threads would leave before a test posts its first task.
  explicit Pool(int n) : work_(io.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    // Dropping the guard lets run() return once the outstanding work is done, so the joins wait
    // for that work and io is destroyed only after its threads have left.
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

asio::awaitable<Result<std::string>> waitOnHome(asio::io_context& home, std::chrono::milliseconds delay) {
  // Checked before the first suspension, so a start on the wrong thread comes back as an error
  // rather than a wait that happens to succeed.
  if (!home.get_executor().running_in_this_thread()) co_return fail("not on its home executor");
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(kTuple);
  if (ec) co_return failf("stopped: {}", ec.message());
  co_return std::string("waited");
}

asio::awaitable<Result<std::string>> throwOnHome() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("thrown at home");
}

TEST(AsioHelpersTest, RunOnGivesBackResultsExceptionsAndForwardsCancellation) {
  Pool home(1), callers(2);
  auto run = [&](asio::awaitable<Result<std::string>> work) {
    return asio::co_spawn(callers.io, runOn(home.io.get_executor(), std::move(work)), asio::use_future);
  };
  auto value = run(waitOnHome(home.io, 1ms)).get();
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, "waited");
  EXPECT_THROW(run(throwOnHome()).get(), std::runtime_error);

  // The caller is cancelled from its own strand; the work sees it on its executor and
  // the caller gets what the work made of it.
  auto strand = asio::make_strand(callers.io);
  asio::cancellation_signal cancel;
  auto cancelled = asio::co_spawn(strand, runOn(home.io.get_executor(), waitOnHome(home.io, 10s)),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(50ms);
  // Signals and slots do no locking of their own, so emit() runs on the strand that also runs the
  // cancelled coroutine.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  auto r = cancelled.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stopped: Operation canceled");
}

// Time limits racing work that ends at the same moment, on a pool of threads and on a
// thread of the work's own: the loser's cancellation must never reach an operation that
// has already finished and been released.
TEST(AsioHelpersTest, TimeLimitsRacingWorkThatEndsAtTheSameMoment) {
  Pool home(1), callers(4);
  std::atomic<int> finished{0}, timedOut{0}, other{0};
  auto one = [&](std::chrono::milliseconds d, bool remote) -> asio::awaitable<void> {
    auto work = remote ? runOn(home.io.get_executor(), waitOnHome(home.io, d)) : waitOnHome(callers.io, d);
    auto r = co_await withTimeout(std::move(work), d);
    if (r) {
      ++finished;
    } else if (r.error().message() == "i/o timeout") {
      ++timedOut;
    } else {
      ++other;
    }
  };
  constexpr int kRounds = 40, kParallel = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<void>> ops;
    // The remainders mix limits of 0, 1 and 2 ms with both places of work: i = 4 gives 1 ms on the
    // home thread, i = 5 gives 2 ms on the callers' pool.
    for (int i = 0; i < kParallel; ++i)
      ops.push_back(asio::co_spawn(callers.io, one(std::chrono::milliseconds(i % 3), i % 2 == 0), asio::use_future));
    for (auto& f : ops) {
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      f.get();
    }
  }
  // Either side may win a tie, so only the sum is fixed, at 40 * 40 = 1600. An error other than
  // the limit, such as the work's own "stopped" text, would land in other.
  EXPECT_EQ(finished + timedOut, kRounds * kParallel);
  EXPECT_EQ(other.load(), 0);
}

class Lines final : public log::Sink {
 public:
  void write(std::string_view line) override { text.append(line); }
  std::string text;
};

TEST(AsioHelpersTest, LogEscapedReportsAnEscapedException) {
  auto sink = std::make_shared<Lines>();
  log::setSink(sink);
  asio::io_context io;
  asio::co_spawn(
      io,
      []() -> asio::awaitable<void> {
        // The co_return after the throw makes this lambda a coroutine; without it the exception
        // would leave the call itself, before co_spawn was reached.
        throw std::runtime_error("listener gone");
        co_return;
      }(),
      logEscaped("mixed listener"));
  asio::co_spawn(
      io, []() -> asio::awaitable<int> { co_return 1; }(), logEscaped("quiet"));
  io.run();
  log::setSink(nullptr);
  EXPECT_NE(sink->text.find("task=\"mixed listener\""), std::string::npos) << sink->text;
  EXPECT_NE(sink->text.find("listener gone"), std::string::npos) << sink->text;
  EXPECT_EQ(sink->text.find("quiet"), std::string::npos) << sink->text;
}

}  // namespace
