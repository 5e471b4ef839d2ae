// The hand-written JSON of the connection list: every text reaches the UI as valid JSON,
// whatever bytes a host name or process path carried.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nimbracore/connections.h"

namespace velmora::nimbracore {
namespace {

// Checks two helpers of the connection list from their results alone. Strings go through
// appendJsonString and are read back by an independent JSON parser, so the decoded text counts and
// not the escapes chosen. The second test turns explain requests into connection metadata or a
// refusal.
TEST(ConnectionsJson, StringsAreEscapedAndMadeValidUtf8) {
  struct Case {
    std::string in, decoded;
  };
  // Each undecodable byte becomes its own U+FFFD (EF BF BD): the two bytes of the cut character
  // give two, the surrogate's three give three. The explicit length 13 keeps the text after the
  // embedded NUL.
  const Case cases[] = {
      {"plain.example", "plain.example"},
      {"quote\" back\\slash", "quote\" back\\slash"},
      {std::string("nul\0tab\tline\n", 13), std::string("nul\0tab\tline\n", 13)},
      {"香港 01 🚀", "香港 01 🚀"},
      {"bad\xff byte", "bad\xEF\xBF\xBD byte"},
      {"cut \xe9\xa6", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xc0\xaf", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xed\xa0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    const auto parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << out;
    EXPECT_EQ(parsed.get<std::string>(), c.decoded) << out;
  }
}

TEST(ConnectionsJson, ExplainRequestsBecomeLoopbackConnects) {
  // The brackets around an IPv6 address are dropped, and the process name is what follows the last
  // backslash.
  auto m = explainMetadata({"[2001:db8::1]", 8443, "udp", "C:\\Apps\\game.exe"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Host, "2001:db8::1");
  EXPECT_EQ(m->DstPort, 8443);
  EXPECT_EQ(m->NetWork, engine::NetWork::UDP);
  EXPECT_EQ(m->Process, "game.exe");
  EXPECT_EQ(m->ProcessPath, "C:\\Apps\\game.exe");
  EXPECT_TRUE(m->SrcIP.is_loopback());
  // Port 0, an unknown network and a host with a user part are each refused.
  EXPECT_FALSE(explainMetadata({"a.example", 0, "tcp", ""}));
  EXPECT_FALSE(explainMetadata({"a.example", 443, "sctp", ""}));
  EXPECT_FALSE(explainMetadata({"user@a.example", 443, "tcp", ""}));
}

}  // namespace
}  // namespace velmora::nimbracore
