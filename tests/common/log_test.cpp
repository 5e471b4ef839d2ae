#include "common/log.h"

#include <mutex>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::log {
namespace {

class CaptureSink : public Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Log, LineFormatQuotesOnlyWhatNeedsIt) {
  using namespace std::chrono;
  // The 5 nanoseconds prove that the fraction is padded to nine digits.
  const auto at = system_clock::time_point(seconds(1766377722) + nanoseconds(5));
  const std::string line = formatLine(at, Level::Warning, "dial \"x\" failed",
                                      {{"proxy", "HK 01"}, {"port", 443}, {"ok", false}, {"empty", ""}, {"n", "a=b"}});
  EXPECT_EQ(line,
            "time=2025-12-22T04:28:42.000000005Z level=warning msg=\"dial \\\"x\\\" failed\" proxy=\"HK 01\" "
            "port=443 ok=false empty=\"\" n=\"a=b\"\n");
  // Control characters never break the one-line-per-event rule.
  const std::string evil = formatLine(at, Level::Info, "a\nb", {{"k", "x\r\ny"}});
  // The first newline must be the final character, so those inside the message and the value have
  // to be escaped.
  EXPECT_EQ(evil.find('\n'), evil.size() - 1);
}

TEST(Log, LevelFilterAndSinkSwitch) {
  auto sink = std::make_shared<CaptureSink>();
  setSink(sink);
  setLevel(Level::Warning);
  debug("d");
  info("i");
  warning("w", {{"k", 1}});
  error("e");
  setLevel(Level::Silent);
  error("dropped");
  setLevel(Level::Info);
  setSink(nullptr);

  ASSERT_EQ(sink->lines.size(), 2u);
  static const std::regex kShape(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z level=warning msg="w" k=1\n)");
  EXPECT_TRUE(std::regex_match(sink->lines[0], kShape)) << sink->lines[0];
  EXPECT_NE(sink->lines[1].find("level=error msg=\"e\""), std::string::npos);
}

TEST(Log, ParseLevelNames) {
  EXPECT_EQ(parseLevel("debug"), Level::Debug);
  EXPECT_EQ(parseLevel("warning"), Level::Warning);
  EXPECT_EQ(parseLevel("silent"), Level::Silent);
  // Names are case-sensitive.
  EXPECT_EQ(parseLevel("Info"), std::nullopt);
  EXPECT_EQ(levelName(Level::Error), "error");
}

}  // namespace
}  // namespace velmora::log
