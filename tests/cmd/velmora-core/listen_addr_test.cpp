/*
 * Checks which listen addresses count as loopback, how a host and port are split, and how tokens
 * are generated, compared and written as hex. Each test calls free functions directly, with no
 * shared state or order between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cmd/velmora-core/listen_addr.h"
#include "cmd/velmora-core/token.h"

namespace velmora::core {
namespace {

TEST(ListenAddrTest, OnlyLoopbackIsAccepted) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:0", true},
      {"  127.0.0.1:8080\t", true},
      {"127.5.5.5:1", true},
      {"LocalHost:0", true},
      {"localhost:", true},
      {"[::1]:0", true},
      {"[::ffff:127.0.0.1]:0", true},
      {"0.0.0.0:0", false},
      {":0", false},
      {"[::]:0", false},
      {"192.168.1.10:0", false},
      {"example.com:0", false},
      {"localhost.example:0", false},
      {"127.0.0.1", false},
      {"::1:0", false},
      {"[::1]", false},
      {"[fe80::1%lo]:0", false},
      {"127.0.0.01:0", false},
      {"", false},
  };
  for (const auto& [addr, ok] : cases) {
    EXPECT_EQ(isLoopbackListenAddr(addr), ok) << '"' << addr << '"';
  }
}

TEST(ListenAddrTest, SplitKeepsIpv6HostWithoutBrackets) {
  auto hp = splitHostPort("[::1]:443");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "::1");
  EXPECT_EQ(hp->port, "443");
  EXPECT_FALSE(splitHostPort("a:b:c"));
  EXPECT_FALSE(splitHostPort("[::1]x:1"));
}

TEST(TokenTest, FortyEightLowercaseHexDigitsAndFresh) {
  auto shape = [](const std::string& t) {
    return t.size() == 48 &&
           std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  // A set drops duplicates, so 32 entries at the end mean that no token came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const std::string t = generateRandomToken();
    EXPECT_TRUE(shape(t)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 32u);
}

// The explicit length 4 is needed because the literal starts with a zero byte, where a plain C
// string would end.
TEST(TokenTest, HexIsHighNibbleFirst) { EXPECT_EQ(hexLower(std::string("\x00\x0f\xf0\xab", 4)), "000ff0ab"); }

TEST(TokenTest, ComparisonIsExact) {
  EXPECT_TRUE(tokensEqual("abc", "abc"));
  EXPECT_FALSE(tokensEqual("abd", "abc"));
  EXPECT_FALSE(tokensEqual("ab", "abc"));
  EXPECT_FALSE(tokensEqual("ABC", "abc"));
  EXPECT_FALSE(tokensEqual("", "abc"));
}

}  // namespace
}  // namespace velmora::core
