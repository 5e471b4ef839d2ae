/*
 * Parses AND, OR, NOT and SUB-RULE lines from text and matches them against hand-built
 * connections. A logic rule asks its child rules with the same metadata and helper, and answers
 * with its own target. A sub-rule instead walks a named list from a shared map once its condition
 * holds, and answers with the target of the rule that matched there. The sub-rule tests therefore
 * fill the map first and pass that same map to the parser.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/engine/rules/helpers.h"

namespace velmora::engine::rules {
namespace {

using namespace testing;

Metadata flow(const char* host, NetWork network, std::uint16_t port = 443) {
  auto m = hostMeta(host, port);
  m.NetWork = network;
  return m;
}

TEST(LogicRules, AndOrNot) {
  auto andRule = rule("AND,((DOMAIN,game.example.com),(NETWORK,UDP)),Games");
  auto orRule = rule("OR,((DST-PORT,53),(DOMAIN-SUFFIX,dns.example)),DNS");
  auto notRule = rule("NOT,((DOMAIN-SUFFIX,cn)),Abroad");
  auto nested = rule("AND,((NETWORK,TCP),(OR,((DST-PORT,80),(DST-PORT,443))),(NOT,((DOMAIN,bad.example)))),Web");
  struct Case {
    // A reference, so the rules above must outlive the table; a temporary rule would not do here.
    const RulePtr& rule;
    Metadata meta;
    bool matched;
  } cases[] = {
      {andRule, flow("game.example.com", NetWork::UDP), true},
      {andRule, flow("game.example.com", NetWork::TCP), false},
      {andRule, flow("other.example.com", NetWork::UDP), false},
      {orRule, flow("a.b", NetWork::UDP, 53), true},
      {orRule, flow("x.dns.example", NetWork::TCP), true},
      {orRule, flow("a.b", NetWork::TCP), false},
      {notRule, flow("www.example.com", NetWork::TCP), true},
      {notRule, flow("www.example.cn", NetWork::TCP), false},
      {nested, flow("good.example", NetWork::TCP, 80), true},
      {nested, flow("bad.example", NetWork::TCP, 80), false},
      {nested, flow("good.example", NetWork::TCP, 8080), false},
      {nested, flow("good.example", NetWork::UDP, 443), false},
  };
  // Match takes the metadata by non-const reference and may write to it, so the loop cannot use
  // const cases.
  for (auto& c : cases) {
    RuleMatchHelper helper;
    auto [matched, target] = c.rule->Match(c.meta, helper);
    EXPECT_EQ(matched, c.matched) << c.rule->Payload() << " host=" << c.meta.Host;
    if (matched) {
      // The target means something only on a match, and for a logic rule it is the outer rule's
      // own, since the children have none.
      EXPECT_EQ(target, c.rule->Adapter());
    }
  }
}

TEST(LogicRules, ChildParametersApply) {
  auto m = hostMeta("example.com");
  Callbacks callbacks;
  callbacks.names["example.com"] = "10.0.0.1";
  auto helper = callbacks.helper(m);
  EXPECT_FALSE(rule("AND,((IP-CIDR,10.0.0.0/8,no-resolve)),P")->Match(m, helper).first);
  EXPECT_EQ(callbacks.resolves, 0);
  EXPECT_TRUE(rule("AND,((IP-CIDR,10.0.0.0/8)),P")->Match(m, helper).first);
  EXPECT_EQ(callbacks.resolves, 1);
}

class SubRuleTest : public ::testing::Test {
 protected:
  void add(const std::string& name, std::vector<const char*> lines) {
    // operator[] creates the list before its lines are parsed, so the name already exists when
    // "loop" refers to itself. A second call with the same name appends.
    auto& list = (*subRules_)[name];
    for (const char* line : lines) list.push_back(rule(line, subRules_));
  }
  // The metadata is taken by value, so one match cannot influence the next. Without `pass`,
  // CheckPass stays empty.
  std::pair<bool, std::string> match(const RulePtr& r, Metadata m, std::function<bool(const std::string&)> pass = {}) {
    RuleMatchHelper helper;
    helper.CheckPass = std::move(pass);
    return r->Match(m, helper);
  }
  std::shared_ptr<SubRuleMap> subRules_ = std::make_shared<SubRuleMap>();
};

TEST_F(SubRuleTest, WalkSkipsPassTargets) {
  // For cdn.video.example the first three lines all match. PASS-RULE is skipped in any case,
  // PassGroup only if the callback says it passes, and so the walk reaches Streaming.
  add("streaming", {
                       "DOMAIN-SUFFIX,video.example,PASS-RULE",
                       "DOMAIN-SUFFIX,video.example,PassGroup",
                       "DOMAIN-SUFFIX,video.example,Streaming",
                       "DOMAIN-KEYWORD,music,Music",
                   });
  auto sub = rule("SUB-RULE,(NETWORK,tcp),streaming", subRules_);
  auto passGroup = [](const std::string& target) { return target == "PassGroup"; };

  EXPECT_EQ(match(sub, flow("cdn.video.example", NetWork::TCP), passGroup), std::pair(true, std::string("Streaming")));
  // Without the check-pass answer, the group itself is the outcome.
  EXPECT_EQ(match(sub, flow("cdn.video.example", NetWork::TCP)), std::pair(true, std::string("PassGroup")));
  EXPECT_EQ(match(sub, flow("music.example", NetWork::TCP), passGroup), std::pair(true, std::string("Music")));
  // Condition false, or nothing in the list: no match, the tunnel goes on.
  EXPECT_FALSE(match(sub, flow("cdn.video.example", NetWork::UDP), passGroup).first);
  EXPECT_FALSE(match(sub, flow("news.example", NetWork::TCP), passGroup).first);
}

// With port 443 the inner list skips its PASS-RULE line and answers Secure.
TEST_F(SubRuleTest, NestedListsAndCycles) {
  add("inner", {"DOMAIN,a.example,PASS-RULE", "DST-PORT,443,Secure"});
  add("outer", {"SUB-RULE,(DOMAIN-SUFFIX,example),inner", "MATCH,Fallback"});
  add("loop", {"SUB-RULE,(NETWORK,tcp),loop"});
  auto outer = rule("SUB-RULE,(NETWORK,tcp),outer", subRules_);
  EXPECT_EQ(match(outer, flow("a.example", NetWork::TCP, 443)), std::pair(true, std::string("Secure")));
  // The inner list yields nothing for port 80, so the outer list goes on to its next rule.
  EXPECT_EQ(match(outer, flow("a.example", NetWork::TCP, 80)), std::pair(true, std::string("Fallback")));
  // A list that names itself ends without a match rather than without a stack.
  EXPECT_FALSE(match(rule("SUB-RULE,(NETWORK,tcp),loop", subRules_), flow("a.example", NetWork::TCP)).first);
  // Naming a list that does not exist is accepted by the parser and simply finds no match.
  EXPECT_FALSE(match(rule("SUB-RULE,(NETWORK,tcp),absent", subRules_), flow("a.example", NetWork::TCP)).first);
}

TEST_F(SubRuleTest, ListsThatFanOutStayBounded) {
  // Twenty lists, each trying the next one four times before its own answer: an unbounded
  // walk would try 4^20 rules.
  for (int i = 0; i < 20; ++i) {
    // Four identical jumps to the next list come first, then the list's own answer, so the walk
    // goes down before it can settle at its own level.
    std::vector<std::string> lines(4, fmt::format("SUB-RULE,(NETWORK,tcp),l{}", i + 1));
    lines.push_back(fmt::format("DOMAIN,a.example,Answer{}", i));
    auto& list = (*subRules_)[fmt::format("l{}", i)];
    for (const auto& line : lines) list.push_back(rule(line, subRules_));
  }
  (*subRules_)["l20"].push_back(rule("DOMAIN,a.example,Deepest", subRules_));
  auto top = rule("SUB-RULE,(NETWORK,tcp),l0", subRules_);
  auto result = match(top, flow("a.example", NetWork::TCP));
  // Which answer comes back depends on where the bound cuts the walk, so only the match itself is
  // checked.
  EXPECT_TRUE(result.first);  // some answer, and in bounded time
  // The harder case: nothing matches b.example, so no early answer ends the walk and each of the
  // repeated jumps would be followed if nothing limited them.
  EXPECT_FALSE(match(top, flow("b.example", NetWork::TCP)).first);
}

}  // namespace
}  // namespace velmora::engine::rules
