#include "engine/common/text.h"

#include <gtest/gtest.h>

namespace {

using namespace velmora::engine;

TEST(TextTest, FoldsAsciiOnly) {
  EXPECT_EQ(asciiLower("Mixed-PORT Z@[`"), "mixed-port z@[`");
  // Bytes above 0x7f (UTF-8 of "É", a Latin-1 "Ä") stay as they are.
  EXPECT_EQ(asciiLower("\xc3\x89X\xc4"), "\xc3\x89x\xc4");
  EXPECT_TRUE(asciiIEquals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(asciiIEquals("abc", "abd"));
  EXPECT_FALSE(asciiIEquals("abc", "abcd"));
  EXPECT_FALSE(asciiIEquals("[", "{"));  // 0x5b and 0x7b differ by the case bit but are not letters
}

TEST(TextTest, TrimsTheGivenBytes) {
  struct Case {
    std::string_view in, chars, out;
  };
  for (const Case& c : {Case{"  a b \r\n", kBlanks, "a b"}, Case{"\t\t", kBlanks, ""}, Case{"", kBlanks, ""},
                        Case{"x", kBlanks, "x"}, Case{"--v--", "-", "v"}, Case{" keep ", "-", " keep "}}) {
    EXPECT_EQ(trim(c.in, c.chars), c.out) << "'" << c.in << "'";
  }
}

TEST(TextTest, JoinsHostAndPort) {
  EXPECT_EQ(joinHostPort("example.com", 443), "example.com:443");
  EXPECT_EQ(joinHostPort("1.2.3.4", 0), "1.2.3.4:0");
  EXPECT_EQ(joinHostPort("::1", 53), "[::1]:53");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", 65535), "[fe80::1%eth0]:65535");
  EXPECT_EQ(joinHostPort("", 80), ":80");
}

}  // namespace
