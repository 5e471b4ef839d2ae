/*
 * Checks how delay history is written out: formatDelayTime on its own, then the JSON of a
 * ProxyState, whose entries carry times in the same form.
 */
#include "engine/constant/adapter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::engine {
namespace {

using namespace std::chrono;

// Trailing zeros of the fraction are dropped, and the point with them: 1500 ms gives 01.5Z, 10
// microseconds give .00001. The nine-digit case needs a system_clock that ticks in nanoseconds.
TEST(DelayHistoryTest, TimeIsRfc3339WithTrimmedNanoseconds) {
  struct Case {
    system_clock::duration sinceEpoch;
    const char* text;
  } cases[] = {
      {seconds(0), "1970-01-01T00:00:00Z"},
      {milliseconds(1500), "1970-01-01T00:00:01.5Z"},
      {duration_cast<system_clock::duration>(seconds(1798000000) + nanoseconds(123456789)),
       "2026-12-23T04:26:40.123456789Z"},
      {duration_cast<system_clock::duration>(seconds(951782400) + microseconds(10)), "2000-02-29T00:00:00.00001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatDelayTime(system_clock::time_point(c.sinceEpoch)), c.text);
  }
}

// A delay of 0 is still written, and a default state is alive with an empty array, not null.
TEST(DelayHistoryTest, JsonShapes) {
  ProxyState state{false, {{system_clock::time_point(seconds(1)), 0}, {system_clock::time_point(seconds(2)), 87}}};
  nlohmann::json j = state;
  EXPECT_EQ(j, nlohmann::json::parse(R"({"alive":false,"history":[
      {"time":"1970-01-01T00:00:01Z","delay":0},{"time":"1970-01-01T00:00:02Z","delay":87}]})"));
  nlohmann::json empty = ProxyState{};
  EXPECT_EQ(empty, nlohmann::json::parse(R"({"alive":true,"history":[]})"));
}

}  // namespace
}  // namespace velmora::engine
