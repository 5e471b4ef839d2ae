/*
 * Writes delay-test results as JSON, giving each time as UTC text whose fraction appears only when
 * it is not zero.
 */
#include "engine/constant/adapter.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace velmora::engine {

std::string formatDelayTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps nanos between 0 and 999999999 even before 1970:
  // -0.25 s gives secs = -1 and nanos = 750000000, which is printed as .75 after the trailing
  // zeros are dropped.
  auto secs = floor<seconds>(time);
  auto nanos = duration_cast<nanoseconds>(time - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

void to_json(nlohmann::json& out, const DelayHistory& entry) {
  out = nlohmann::json{{"time", formatDelayTime(entry.Time)}, {"delay", entry.Delay}};
}

void to_json(nlohmann::json& out, const ProxyState& state) {
  nlohmann::json history = nlohmann::json::array();
  for (const auto& h : state.History) history.push_back(h);
  out = nlohmann::json{{"alive", state.Alive}, {"history", std::move(history)}};
}

}  // namespace velmora::engine
