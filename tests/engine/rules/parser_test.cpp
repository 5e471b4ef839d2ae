/*
 * Checks how a line of rule text becomes a rule object, and what is reported when it can't. The
 * first test covers the split alone: ParseRulePayload cuts a line into type, payload, target and
 * parameters without building a rule. The others go through ParseRuleLine, which gives back either
 * a rule or an error with a message. The bulk of the cases sit in tables of literal lines, and a
 * failed check prints the line at fault.
 */
#include "engine/rules/parser.h"

#include <gtest/gtest.h>

namespace velmora::engine::rules {
namespace {

// The type is upper-cased and decides how commas are read. Regex and logic lines keep the commas
// of their payload: ` a , b ` comes back as `a,b`, because the pieces are trimmed before they are
// joined again. MATCH has no payload, so its second field is the target.
TEST(ParseRulePayload, SplitsByType) {
  struct Case {
    const char* line;
    // When false, nothing after the payload is taken as a target: `no-resolve,src` becomes two
    // parameters and the target stays empty.
    bool targetRequired;
    RulePayload want;
  } cases[] = {
      {"domain-suffix, example.com ,Proxy", true, {"DOMAIN-SUFFIX", "example.com", "Proxy", {}}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", true, {"IP-CIDR", "10.0.0.0/8", "DIRECT", {"no-resolve"}}},
      {"IP-CIDR,10.0.0.0/8,no-resolve,src", false, {"IP-CIDR", "10.0.0.0/8", "", {"no-resolve", "src"}}},
      {"DOMAIN,example.com", true, {"DOMAIN", "example.com", "", {}}},
      {"MATCH,Proxy", true, {"MATCH", "", "Proxy", {}}},
      {"MATCH", true, {"MATCH", "", "", {}}},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,Proxy", true, {"DOMAIN-REGEX", "^a{1,3}\\.com$", "Proxy", {}}},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),Proxy", true, {"AND", "((DOMAIN,a.com),(NETWORK,UDP))", "Proxy", {}}},
      {"NOT,((DOMAIN,a.com))", false, {"NOT", "((DOMAIN,a.com))", "", {}}},
      {"process-path-regex, a , b ,Proxy", true, {"PROCESS-PATH-REGEX", "a,b", "Proxy", {}}},
  };
  for (const auto& c : cases) {
    // Missing fields are no error at this stage: a bare `MATCH` gives an empty target here and is
    // refused by ParseRuleLine in ErrorTexts below.
    auto got = ParseRulePayload(c.line, c.targetRequired);
    EXPECT_EQ(got.type, c.want.type) << c.line;
    EXPECT_EQ(got.payload, c.want.payload) << c.line;
    EXPECT_EQ(got.target, c.want.target) << c.line;
    EXPECT_EQ(got.params, c.want.params) << c.line;
  }
}

struct BuildCase {
  const char* line;
  RuleType type;
};

// The reported type doesn't always follow the name in the line. A trailing `src` turns GEOIP,
// IP-CIDR and IP-SUFFIX into their source variants, while RULE-SET keeps its type. IP-CIDR6
// reports IPCIDR, as does IP-CIDR with an IPv6 prefix.
TEST(ParseRule, EveryTypeBuilds) {
  BuildCase cases[] = {
      {"DOMAIN,a.com,P", RuleType::Domain},
      {"DOMAIN-SUFFIX,a.com,P", RuleType::DomainSuffix},
      {"DOMAIN-KEYWORD,goo,P", RuleType::DomainKeyword},
      {"DOMAIN-WILDCARD,*.a.?om,P", RuleType::DomainWildcard},
      {"DOMAIN-REGEX,^a.*$,P", RuleType::DomainRegex},
      {"GEOIP,lan,P", RuleType::GeoIP},
      {"GEOIP,LAN,P,src", RuleType::SrcGeoIP},
      {"SRC-GEOIP,lan,P", RuleType::SrcGeoIP},
      {"IP-CIDR,1.2.3.0/24,P", RuleType::IPCIDR},
      {"IP-CIDR6,2001:db8::/32,P", RuleType::IPCIDR},
      {"IP-CIDR,2001:db8::/32,P", RuleType::IPCIDR},
      {"IP-CIDR,1.2.3.0/24,P,src", RuleType::SrcIPCIDR},
      {"SRC-IP-CIDR,1.2.3.0/24,P", RuleType::SrcIPCIDR},
      {"IP-SUFFIX,0.0.0.1/8,P", RuleType::IPSuffix},
      {"IP-SUFFIX,::1/16,P,src", RuleType::SrcIPSuffix},
      {"SRC-IP-SUFFIX,0.0.0.1/8,P", RuleType::SrcIPSuffix},
      {"SRC-PORT,1000-2000,P", RuleType::SrcPort},
      {"DST-PORT,80/443,P", RuleType::DstPort},
      {"IN-PORT,7890,P", RuleType::InPort},
      {"DSCP,0-63,P", RuleType::DSCP},
      {"IN-USER,alice/bob,P", RuleType::InUser},
      {"IN-NAME,mixed,P", RuleType::InName},
      {"IN-TYPE,SOCKS/HTTP,P", RuleType::InType},
      {"PROCESS-NAME,curl,P", RuleType::ProcessName},
      {"PROCESS-PATH,/usr/bin/curl,P", RuleType::ProcessPath},
      {"PROCESS-NAME-REGEX,^cu.l$,P", RuleType::ProcessNameRegex},
      {"PROCESS-PATH-REGEX,bin/,P", RuleType::ProcessPathRegex},
      {"PROCESS-NAME-WILDCARD,cu*,P", RuleType::ProcessNameWildcard},
      {"PROCESS-PATH-WILDCARD,/usr/*,P", RuleType::ProcessPathWildcard},
      {"REMATCH-NAME,a/b,P", RuleType::RematchName},
      {"NETWORK,udp,P", RuleType::Network},
      {"RULE-SET,ads,P,src,no-resolve", RuleType::RuleSet},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),P", RuleType::AND},
      {"OR,((DOMAIN,a.com)),P", RuleType::OR},
      {"NOT,((DOMAIN,a.com)),P", RuleType::NOT},
      {"SUB-RULE,(NETWORK,tcp),sub", RuleType::SubRules},
      {"MATCH,P", RuleType::Match},
  };
  for (const auto& c : cases) {
    auto rule = ParseRuleLine(c.line);
    // ASSERT rather than EXPECT, because the next check dereferences the result, which holds no
    // rule after a failure.
    ASSERT_TRUE(rule) << c.line << ": " << rule.error().message();
    EXPECT_EQ((*rule)->RuleType(), c.type) << c.line;
  }
}

// Messages are compared whole, so rewording one in the parser breaks its row here. For port lists
// the error quotes just the piece that failed: `80/abc` reports `abc`. An error inside a logic
// rule comes out without any added context, as the nested `DST-PORT,99999` shows.
TEST(ParseRule, ErrorTexts) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"DOMAIN,,P", "missing subsequent parameters: DOMAIN"},
      {"MATCH", "[MATCH] error: format invalid"},
      {"BOGUS,x,P", "unsupported rule type: BOGUS"},
      {"IP-CIDR,1.2.3.4,P", "payloadRule error"},
      {"IP-CIDR,1.2.3.0/33,P", "payloadRule error"},
      {"SRC-IP-CIDR,example.com/8,P", "payloadRule error"},
      {"IP-SUFFIX,1.2.3.4/40,P", "payloadRule error"},
      {"DST-PORT,80/abc,P", "payloadRule error, invalid range: abc"},
      {"DST-PORT,70000,P", "payloadRule error, invalid range: 70000"},
      {"SRC-PORT,*,P", "payloadRule error"},
      {"IN-PORT,1-2-3,P", "payloadRule error, invalid range: 1-2-3"},
      {"DSCP,64,P", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,-1,P", "parse DSCP rule fail: invalid range: -1"},
      {"IN-USER, / ,P", "in user couldn't be empty"},
      {"IN-NAME,/,P", "in name couldn't be empty"},
      {"IN-TYPE,/,P", "in type couldn't be empty"},
      {"IN-TYPE,SOCKS/Carrier-Pigeon,P", "not support type Carrier-Pigeon"},
      {"REMATCH-NAME,/,P", "rematch name couldn't be empty"},
      {"NETWORK,icmp,P", "unsupported network type, only TCP/UDP"},
      {"UID,1000,P", "uid rule not support this platform"},
      {"DOMAIN-REGEX,(unclosed,P", "missing ): (unclosed"},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP),P", "format error is missing )"},
      {"AND,DOMAIN,a.com,P", "payload format error"},
      {"OR,((DOMAIN,a.com))),(x),P", "missing '('"},
      {"AND,((DOMAIN,a.com),()),P", "[] format is error"},
      {"AND,((MATCH,x)),P", "unsupported rule type [MATCH] on logic rule"},
      {"OR,((SUB-RULE,(DOMAIN,a))),P", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,((DST-PORT,99999)),P", "payloadRule error, invalid range: 99999"},
      {"NOT,((DOMAIN,a.com),(NETWORK,UDP)),P", "not rule must contain one rule"},
      {"NOT,(DOMAIN,a.com),P", "not rule must contain one rule"},
      {"SUB-RULE,(DOMAIN,a.com),(NETWORK,UDP),sub", "Sub-Rule rule must contain one rule"},
  };
  for (const auto& c : cases) {
    auto rule = ParseRuleLine(c.line);
    ASSERT_FALSE(rule) << c.line;
    EXPECT_EQ(rule.error().message(), c.error) << c.line;
  }
}

// The limit is inclusive: 28 items pass and a 29th is refused. DST-PORT and DSCP each put their
// own prefix before the same text.
TEST(ParseRule, RangeLimitIs28Items) {
  std::string ports;
  for (int i = 1; i <= 28; ++i) ports += (i > 1 ? "/" : "") + std::to_string(1000 + i);
  EXPECT_TRUE(ParseRuleLine("DST-PORT," + ports + ",P"));
  auto tooMany = ParseRuleLine("DST-PORT," + ports + "/2000,P");
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(),
            "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges");
  // The 29 numbers all lie within DSCP's 0 to 63, so it is the count that fails and not a value.
  // The 58 slashes in front add empty pieces, which must not lead to a different error.
  auto dscp = ParseRuleLine("DSCP," + std::string(58, '/') +
                            "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/"
                            "21/22/23/24/25/26/27/28/29,P");
  ASSERT_FALSE(dscp);
  EXPECT_EQ(dscp.error().message(),
            "parse DSCP rule fail: intRanges error, too many ranges to use, maximum support 28 ranges");
}

TEST(ParseRule, LogicNestingIsBounded) {
  // Each level nests one more AND; far beyond any real line, and it must not exhaust the stack.
  std::string payload = "(DOMAIN,a.com)";
  for (int i = 0; i < 200; ++i) payload = "(AND,(" + payload + "))";
  auto rule = ParseRuleLine("AND,(" + payload + "),P");
  ASSERT_FALSE(rule);
  EXPECT_NE(rule.error().message().find("nested deeper"), std::string::npos);

  std::string fine = "(DOMAIN,a.com)";
  // Five wraps and the outer AND make six levels, which must still parse; the case above has 201.
  // The limit may move anywhere between the two without breaking this test.
  for (int i = 0; i < 5; ++i) fine = "(AND,(" + fine + "))";
  EXPECT_TRUE(ParseRuleLine("AND,(" + fine + "),P"));
}

TEST(ParseRule, PayloadsAndProviderNames) {
  // The payload itself holds commas, one after `$` and one inside `{1,2}`, so the target is
  // recognised by being the last field.
  auto regex = ParseRuleLine("DOMAIN-REGEX,^(www|img)\\.example\\.(com|net)$,a{1,2},Proxy");
  ASSERT_TRUE(regex) << regex.error().message();
  EXPECT_EQ((*regex)->Payload(), "^(www|img)\\.example\\.(com|net)$,a{1,2}");
  EXPECT_EQ((*regex)->Adapter(), "Proxy");

  auto keyword = ParseRuleLine("DOMAIN-KEYWORD,GooGle,P");
  ASSERT_TRUE(keyword);
  EXPECT_EQ((*keyword)->Payload(), "GooGle");  // as written

  // Provider names are gathered through nested rules in written order, so `ads` precedes
  // `trackers` from the inner AND. Payload() is put together from the parsed conditions, not
  // copied: OR joins them with `||`, AND with `&&`, and `RULE-SET` appears as `RuleSet`.
  auto logic = ParseRuleLine("OR,((RULE-SET,ads),(AND,((RULE-SET,trackers),(NETWORK,TCP)))),REJECT");
  ASSERT_TRUE(logic) << logic.error().message();
  EXPECT_EQ((*logic)->ProviderNames(), (std::vector<std::string>{"ads", "trackers"}));
  EXPECT_EQ((*logic)->Payload(), "(RuleSet,ads) || (AND,(RuleSet,trackers) && (Network,TCP))");
}

}  // namespace
}  // namespace velmora::engine::rules
