#include "engine/constant/ranges.h"

#include <gtest/gtest.h>

namespace velmora::engine {
namespace {

using R16 = Range<std::uint16_t>;

// Slash and comma both separate entries, a single number becomes a range of itself, and brackets
// and empty entries are dropped, so "[80]-[90]//" gives just 80 to 90.
TEST(RangesTest, Parses) {
  struct Case {
    const char* text;
    Ranges<std::uint16_t> want;
  } cases[] = {
      {"", {}},
      {" * ", {}},
      {"200", {{200, 200}}},
      {"200/302-304", {{200, 200}, {302, 304}}},
      {"204, 300 - 200 ", {{204, 204}, {200, 300}}},  // comma as separator, descending pair swapped
      {"[80]-[90]//", {{80, 90}}},
      {"65535", {{65535, 65535}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseUnsignedRanges<std::uint16_t>(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RangesTest, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"abc", "invalid range: abc"}, {"200/x3", "invalid range: x3"},   {"65536", "invalid range: 65536"},
      {"-5", "invalid range: -5"},   {"1-2-3", "invalid range: 1-2-3"}, {"0x10", "invalid range: 0x10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseUnsignedRanges<std::uint16_t>(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
  std::string many;
  for (int i = 1; i <= 29; ++i) many += std::to_string(i) + "/";
  EXPECT_EQ(parseUnsignedRanges<std::uint16_t>(many).error().message(),
            "intRanges error, too many ranges to use, maximum support 28 ranges");
  EXPECT_FALSE(parseUnsignedRanges<std::uint8_t>("256").has_value());
}

TEST(RangesTest, Accept) {
  Ranges<std::uint16_t> none;
  // No ranges accepts every value, which is how " * " takes effect after parsing.
  EXPECT_TRUE(rangesAccept(none, std::uint16_t{500}));
  Ranges<std::uint16_t> some{R16{200, 200}, R16{204, 204}};
  EXPECT_TRUE(rangesAccept(some, std::uint16_t{204}));
  EXPECT_FALSE(rangesAccept(some, std::uint16_t{500}));
}

}  // namespace
}  // namespace velmora::engine
