#include "engine/common/asio.h"

#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"

namespace {

using namespace velmora;
using namespace velmora::engine;
using namespace std::chrono_literals;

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
      io, []() -> asio::awaitable<void> { throw std::runtime_error("listener gone"); co_return; }(),
      logEscaped("mixed listener"));
  asio::co_spawn(io, []() -> asio::awaitable<int> { co_return 1; }(), logEscaped("quiet"));
  io.run();
  log::setSink(nullptr);
  EXPECT_NE(sink->text.find("task=\"mixed listener\""), std::string::npos) << sink->text;
  EXPECT_NE(sink->text.find("listener gone"), std::string::npos) << sink->text;
  EXPECT_EQ(sink->text.find("quiet"), std::string::npos) << sink->text;
}

}  // namespace
