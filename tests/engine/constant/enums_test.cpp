/*
 * Pins the text the engine's enums print and the text they are parsed from. Printing a value with
 * no name gives a fallback word, while parsing an unknown word returns an error.
 */
#include "engine/constant/enums.h"

// The interface headers must stand on their own.
#include "engine/constant/adapter.h"
#include "engine/constant/rule.h"

#include <gtest/gtest.h>

namespace velmora::engine {
namespace {

TEST(EnumsTest, TextForms) {
  EXPECT_EQ(toString(NetWork::All), "all");
  EXPECT_EQ(toString(static_cast<NetWork>(3)), "invalid");
  EXPECT_EQ(toString(Type::Inner), "Inner");
  // The number is fixed as well as the name, which makes 21 in the next check the first value past
  // the end.
  EXPECT_EQ(static_cast<int>(Type::Inner), 20);
  EXPECT_EQ(toString(static_cast<Type>(21)), "Unknown");
  EXPECT_EQ(toString(AdapterType::Direct), "Direct");
  EXPECT_EQ(toString(AdapterType::URLTest), "URLTest");
  EXPECT_EQ(toString(AdapterType::GostRelay), "GostRelay");
  // GostRelay must stay the last named value: one added after it would make this check fail until
  // it is moved on. The RuleType check below relies on NOT in the same way.
  EXPECT_EQ(toString(static_cast<AdapterType>(static_cast<int>(AdapterType::GostRelay) + 1)), "Unknown");
  EXPECT_EQ(toString(static_cast<AdapterType>(255)), "Unknown");
  EXPECT_EQ(toString(TunnelStatus::Running), "running");
  EXPECT_EQ(toString(DNSMode::RedirHost), "redir-host");
  EXPECT_EQ(toString(RuleType::ProcessPathWildcard), "ProcessPathWildcard");
  EXPECT_EQ(toString(RuleType::NOT), "NOT");
  EXPECT_EQ(toString(static_cast<RuleType>(static_cast<int>(RuleType::NOT) + 1)), "Unknown");
  EXPECT_EQ(fmt::format("{}/{}", AdapterType::Selector, TunnelMode::Rule), "Selector/rule");
}

// Case is ignored but the whole word must match, so "socks5" parses and "SOCKS" does not.
TEST(EnumsTest, ParsingIsCaseInsensitiveAndStrict) {
  EXPECT_EQ(parseTunnelMode("GLOBAL").value(), TunnelMode::Global);
  EXPECT_EQ(parseTunnelMode("Direct").value(), TunnelMode::Direct);
  EXPECT_EQ(parseTunnelMode("script").error().message(), "invalid mode");
  EXPECT_EQ(parseDNSMode("Fake-IP").value(), DNSMode::FakeIP);
  EXPECT_EQ(parseDNSMode("redir-host").value(), DNSMode::RedirHost);
  EXPECT_EQ(parseDNSMode("hosts").error().message(), "invalid mode");
  EXPECT_EQ(parseType("socks5").value(), Type::Socks5);
  EXPECT_EQ(parseType("inner").value(), Type::Inner);
  EXPECT_FALSE(parseType("SOCKS").has_value());
  EXPECT_EQ(parseNetWork("UDP").value(), NetWork::UDP);
  EXPECT_FALSE(parseNetWork("icmp").has_value());
}

}  // namespace
}  // namespace velmora::engine
