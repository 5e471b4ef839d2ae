#include "engine/adapter/outbound/structure.h"

#include <gtest/gtest.h>

namespace velmora::engine::outbound {
namespace {

// One decoded field from a one-key document "v: <value>"; the text of the error, or the
// value printed.
template <class T>
std::string decodeAs(const std::string& value) {
  // The value is pasted in as YAML source, so its quotes count: 443 and "443" reach the decoder as
  // different kinds of scalar.
  const auto doc = YAML::Load("v: " + value);
  StructDecoder decoder(doc);
  T out{};
  auto r = decoder.field("v", out);
  if (!r) return "error: " + r.error().message();
  if constexpr (std::is_same_v<T, std::string>) {
    return out;
  } else if constexpr (std::is_same_v<T, bool>) {
    return out ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string joined;
    for (const auto& s : out) joined += "[" + s + "]";
    return joined;
  } else {
    return std::to_string(out);
  }
}

TEST(StructDecoder, IntegersConvertLeniently) {
  // The prefixed rows give 0x1bb = 256 + 176 + 11 = 443, 0o17 = 8 + 7 = 15 and 0b101 = 4 + 1 = 5.
  // A fraction is cut rather than rounded, 4.9 to 4.
  const std::pair<const char*, const char*> cases[] = {
      {"443", "443"},
      {"\"443\"", "443"},
      {"'0x1bb'", "443"},
      {"0o17", "15"},
      {"0b101", "5"},
      {"\"1_000\"", "1000"},
      {"-7", "-7"},
      {"4.9", "4"},
      {"true", "1"},
      {"\"\"", "0"},
      {"\"x443\"", "error: cannot parse 'v' as int: parsing \"x443\": invalid syntax"},
      {"\"4 43\"", "error: cannot parse 'v' as int: parsing \"4 43\": invalid syntax"},
      {"99999999999", "error: cannot parse 'v' as int: parsing \"99999999999\": value out of range"},
      {"[1]", "error: 'v' expected type 'int', got unconvertible type 'sequence'"},
      {"{a: 1}", "error: 'v' expected type 'int', got unconvertible type 'map'"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(decodeAs<int>(value), want) << value;
  EXPECT_EQ(decodeAs<std::uint16_t>("-1"), "error: cannot parse 'v' as uint: parsing \"-1\": value out of range");
  // 2^64 - 1, the largest value of the type, would be lost on a path through a signed 64-bit
  // integer or a double.
  EXPECT_EQ(decodeAs<std::uint64_t>("18446744073709551615"), "18446744073709551615");
}

TEST(StructDecoder, BoolsTextsAndLists) {
  const std::pair<const char*, const char*> bools[] = {
      {"true", "true"},
      {"False", "false"},
      {"\"t\"", "true"},
      {"1", "true"},
      {"0", "false"},
      {"\"\"", "false"},
      {"\"yes\"", "error: cannot parse 'v' as bool: parsing \"yes\": invalid syntax"},
      {"[true]", "error: 'v' expected type 'bool', got unconvertible type 'sequence'"},
  };
  for (const auto& [value, want] : bools) EXPECT_EQ(decodeAs<bool>(value), want) << value;

  const std::pair<const char*, const char*> texts[] = {
      {"plain", "plain"},     {"012345", "012345"},
      {"true", "true"},       {"1.50", "1.50"},
      {"'quoted'", "quoted"}, {"[a]", "error: 'v' expected type 'string', got unconvertible type 'sequence'"},
  };
  for (const auto& [value, want] : texts) EXPECT_EQ(decodeAs<std::string>(value), want) << value;

  const std::pair<const char*, const char*> lists[] = {
      {"[h2, 'http/1.1', 3]", "[h2][http/1.1][3]"},
      {"h2", "[h2]"},
      {"[[x]]", "error: 'v[0]' expected type 'string', got unconvertible type 'sequence'"},
      {"{a: b}", "error: 'v' expected type '[]string', got unconvertible type 'map'"},
  };
  for (const auto& [value, want] : lists) EXPECT_EQ(decodeAs<std::vector<std::string>>(value), want) << value;
}

TEST(StructDecoder, KeysMatchWithUnderscoresAndAbsentKeysKeepDefaults) {
  // With both spellings present the exact key wins, so exact-key gives 1 and not 2.
  const auto doc = YAML::Load("interface_name: eth0\nrouting-mark: ~\nexact-key: 1\nexact_key: 2\n");
  StructDecoder decoder(doc);
  std::string iface;
  ASSERT_TRUE(decoder.field("interface-name", iface));
  EXPECT_EQ(iface, "eth0");
  // A start value other than 0 shows that neither the null nor the absent key writes to it.
  int mark = 7;
  ASSERT_TRUE(decoder.field("routing-mark", mark));  // null
  ASSERT_TRUE(decoder.field("no-such-key", mark));
  EXPECT_EQ(mark, 7);
  int exact = 0;
  ASSERT_TRUE(decoder.field("exact-key", exact));
  EXPECT_EQ(exact, 1);
  EXPECT_FALSE(StructDecoder(YAML::Load("[1, 2]")).mapOk());
}

}  // namespace
}  // namespace velmora::engine::outbound
