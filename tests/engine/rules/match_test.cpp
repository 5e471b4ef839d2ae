/*
 * Parses single rule lines and checks their verdict on connections built for the purpose, mostly
 * through tables run by one loop. The later tests look at what happens around a match: when the
 * resolve and process callbacks are used, how a postponed answer is passed on, what the wrapper
 * counts, and how a rule set finds its provider. Those tests reuse one metadata object and helper
 * over several matches, so the order of their steps matters. The provider map is global and has to
 * be cleared again after use.
 */
#include <gtest/gtest.h>

#include "engine/rules/common/rule_set.h"
#include "tests/engine/rules/helpers.h"
#include "engine/rules/wrapper/wrapper.h"

namespace velmora::engine::rules {
namespace {

using namespace testing;

struct MatchCase {
  const char* line;
  // A function rather than a value, so each case gets fresh metadata; matching may write
  // addresses, process names and caches into it.
  std::function<Metadata()> meta;
  bool matched;
};

void runCases(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    auto r = rule(c.line);
    auto m = c.meta();
    // New for each case and with an empty name table: hosts never resolve to an address here,
    // while a process lookup yields "curl" and "/usr/bin/curl".
    Callbacks callbacks;
    // The callbacks write into the `m` they were made for, so it must be the same object that is
    // passed to Match.
    auto [matched, target] = r->Match(m, callbacks.helper(m));
    EXPECT_EQ(matched, c.matched) << c.line << " host=" << m.Host << " dst=" << m.DstIP.to_string();
    if (matched) {
      EXPECT_EQ(target, r->Adapter()) << c.line;
    }
  }
}

TEST(RuleMatch, DomainTypes) {
  auto host = [](const char* h) { return [h] { return hostMeta(h); }; };
  // Host alone would not match example.com, so the case that uses this passes only if the sniffed
  // name is considered.
  auto sniffed = [] {
    auto m = hostMeta("other.org");
    m.SniffHost = "example.com";
    return m;
  };
  // A suffix matches only at a label boundary, so badexample.com fails. In wildcards * also spans
  // dots, while ? takes exactly one character, which is why img12 fails. A regex may match
  // anywhere in the name unless it is anchored, and letter case does not count.
  runCases({
      {"DOMAIN,example.com,P", host("example.com"), true},
      {"DOMAIN,example.com,P", host("www.example.com"), false},
      {"DOMAIN,Example.COM,P", host("example.com"), true},
      {"DOMAIN-SUFFIX,example.com,P", host("example.com"), true},
      {"DOMAIN-SUFFIX,example.com,P", host("a.b.example.com"), true},
      {"DOMAIN-SUFFIX,example.com,P", host("badexample.com"), false},
      {"DOMAIN-SUFFIX,example.com,P", host("example.com.cn"), false},
      {"DOMAIN-SUFFIX,example.com,P", sniffed, true},
      {"DOMAIN-KEYWORD,GOOGLE,P", host("mail.google.com"), true},
      {"DOMAIN-KEYWORD,google,P", host("example.com"), false},
      {"DOMAIN-WILDCARD,*,P", host("anything.at.all"), true},
      {"DOMAIN-WILDCARD,*.example.com,P", host("a.b.example.com"), true},
      {"DOMAIN-WILDCARD,*.example.com,P", host("example.com"), false},
      {"DOMAIN-WILDCARD,img?.example.com,P", host("img1.example.com"), true},
      {"DOMAIN-WILDCARD,img?.example.com,P", host("img12.example.com"), false},
      {"DOMAIN-WILDCARD,*a*b*,P", host("xaybz"), true},
      {"DOMAIN-REGEX,^ads?\\.EXAMPLE\\.,P", host("ad.example.net"), true},
      {"DOMAIN-REGEX,tracker,P", host("cdn.tracker-x.io"), true},
      {"DOMAIN-REGEX,^tracker$,P", host("cdn.tracker-x.io"), false},
      {"DOMAIN,example.com,P", [] { return ipMeta("1.2.3.4"); }, false},
  });
}

TEST(RuleMatch, AddressTypes) {
  auto dst = [](const char* a) { return [a] { return ipMeta(a); }; };
  // Leaves the destination address unset, so a rule that looked at the wrong side would find
  // nothing to match.
  auto src = [](const char* a) {
    return [a] {
      auto m = hostMeta("example.com");
      m.SrcIP = ip(a);
      return m;
    };
  };
  runCases({
      {"IP-CIDR,10.0.0.0/8,P", dst("10.1.2.3"), true},
      {"IP-CIDR,10.0.0.0/8,P", dst("11.1.2.3"), false},
      {"IP-CIDR,10.9.9.9/8,P", dst("10.1.2.3"), true},  // host bits of the payload are ignored
      {"IP-CIDR6,2001:db8::/32,P", dst("2001:db8:1::1"), true},
      {"IP-CIDR,2001:db8::/32,P", dst("10.1.2.3"), false},
      {"IP-CIDR,0.0.0.0/0,P", dst("2001:db8::1"), false},
      {"IP-CIDR,fe80::/10,P", [] { return ipMeta("fe80::1%1"); }, true},  // the zone is ignored
      {"SRC-IP-CIDR,192.168.0.0/16,P", src("192.168.1.5"), true},
      {"IP-CIDR,192.168.0.0/16,P,src", src("192.168.1.5"), true},
      {"SRC-IP-CIDR,192.168.0.0/16,P", dst("192.168.1.5"), false},
      {"IP-SUFFIX,0.0.0.5/8,P", dst("10.20.30.5"), true},
      {"IP-SUFFIX,0.0.0.5/8,P", dst("10.20.30.6"), false},
      {"IP-SUFFIX,0.0.1.5/12,P", dst("9.9.1.5"), true},   // 8 bits, then the low 4 of the next byte
      {"IP-SUFFIX,0.0.1.5/12,P", dst("9.9.17.5"), true},  // 17 = 0x11: low nibble 1
      {"IP-SUFFIX,0.0.1.5/12,P", dst("9.9.2.5"), false},
      {"IP-SUFFIX,::5/8,P", dst("10.20.30.5"), false},  // family must be the payload's
      {"SRC-IP-SUFFIX,0.0.0.9/8,P", src("172.16.0.9"), true},
      {"GEOIP,lan,P", dst("192.168.1.1"), true},
      {"GEOIP,LAN,P", dst("127.0.0.1"), true},
      {"GEOIP,lan,P", dst("169.254.3.3"), true},
      {"GEOIP,lan,P", dst("224.0.0.251"), true},
      {"GEOIP,lan,P", dst("fd00::1"), true},
      {"GEOIP,lan,P", dst("fe80::1"), true},
      {"GEOIP,lan,P", dst("172.32.0.1"), false},
      {"GEOIP,lan,P", dst("8.8.8.8"), false},
      {"SRC-GEOIP,lan,P", src("10.0.0.2"), true},
  });
}

TEST(RuleMatch, PortsInboundAndProcess) {
  auto port = [](std::uint16_t p) { return [p] { return hostMeta("example.com", p); }; };
  // Starts from a plain host connection and lets the case change only the field it is about.
  auto with = [](std::function<void(Metadata&)> f) {
    return [f] {
      auto m = hostMeta("example.com");
      f(m);
      return m;
    };
  };
  // Ranges may be given in reverse, and 11 falls in the gap between 0-10 and 40-50. User names are
  // trimmed but keep their case, unlike process names and paths. SOCKS stands for both Socks4 and
  // Socks5. The process cases take their values from the callbacks, so the port they pass has no
  // influence.
  runCases({
      {"DST-PORT,80/443,P", port(443), true},
      {"DST-PORT,80/443,P", port(8080), false},
      {"DST-PORT,8000-9000,P", port(8080), true},
      {"DST-PORT,9000-8000,P", port(9000), true},
      {"DST-PORT, [1000] - [2000] , P", port(1500), true},
      {"DST-PORT,22,25,P", port(25), false},  // "25" is a parameter, not a port
      {"SRC-PORT,5000-6000,P", with([](Metadata& m) { m.SrcPort = 5555; }), true},
      {"SRC-PORT,5000-6000,P", port(5555), false},
      {"IN-PORT,7890,P", with([](Metadata& m) { m.InPort = 7890; }), true},
      {"DSCP,46,P", with([](Metadata& m) { m.DSCP = 46; }), true},
      {"DSCP,0-10/40-50,P", with([](Metadata& m) { m.DSCP = 11; }), false},
      {"IN-USER,alice/ bob ,P", with([](Metadata& m) { m.InUser = "bob"; }), true},
      {"IN-USER,alice,P", with([](Metadata& m) { m.InUser = "Alice"; }), false},
      {"IN-NAME,mixed-in,P", with([](Metadata& m) { m.InName = "mixed-in"; }), true},
      {"REMATCH-NAME,r1/r2,P", with([](Metadata& m) { m.RematchName = "r2"; }), true},
      {"IN-TYPE,SOCKS,P", with([](Metadata& m) { m.Type = Type::Socks4; }), true},
      {"IN-TYPE,socks,P", with([](Metadata& m) { m.Type = Type::Socks5; }), true},
      {"IN-TYPE,SOCKS,P", with([](Metadata& m) { m.Type = Type::HTTP; }), false},
      {"IN-TYPE,http/tun,P", with([](Metadata& m) { m.Type = Type::Tun; }), true},
      {"NETWORK,udp,P", with([](Metadata& m) { m.NetWork = NetWork::UDP; }), true},
      {"NETWORK,TCP,P", with([](Metadata& m) { m.NetWork = NetWork::UDP; }), false},
      {"PROCESS-NAME,CURL,P", port(1), true},
      {"PROCESS-NAME,wget,P", port(1), false},
      {"PROCESS-PATH,/USR/bin/curl,P", port(1), true},
      {"PROCESS-NAME-REGEX,^C.RL$,P", port(1), true},
      {"PROCESS-PATH-REGEX,^/usr/local/,P", port(1), false},
      {"PROCESS-NAME-WILDCARD,C?r*,P", port(1), true},
      {"PROCESS-PATH-WILDCARD,/usr/*/curl,P", port(1), true},
      {"PROCESS-PATH-WILDCARD,/opt/*,P", port(1), false},
      {"MATCH,P", port(1), true},
  });
}

TEST(RuleMatch, ResolveOnlyWhenAnAddressRuleNeedsIt) {
  auto m = hostMeta("example.com");
  Callbacks callbacks;
  callbacks.names["example.com"] = "10.1.2.3";
  auto helper = callbacks.helper(m);

  // These three come first, while the address is still unknown: a domain rule has no need for it,
  // and no-resolve forbids asking. Each has to miss without a lookup.
  EXPECT_FALSE(rule("DOMAIN-SUFFIX,other.org,P")->Match(m, helper).first);
  EXPECT_FALSE(rule("IP-CIDR,10.0.0.0/8,P,no-resolve")->Match(m, helper).first);
  EXPECT_FALSE(rule("GEOIP,lan,P,no-resolve")->Match(m, helper).first);
  EXPECT_EQ(callbacks.resolves, 0);

  EXPECT_FALSE(rule("IP-CIDR,192.168.0.0/16,P")->Match(m, helper).first);
  EXPECT_TRUE(rule("IP-CIDR,10.0.0.0/8,P")->Match(m, helper).first);
  EXPECT_TRUE(rule("IP-CIDR,10.0.0.0/8,P,no-resolve")->Match(m, helper).first);  // now the address is known
  EXPECT_EQ(callbacks.resolves, 1);

  // The name is not in the table, so the address stays unset and even a /0 does not match. The
  // second rule finds the lookup already done, so the count stays at 1 although it failed.
  auto unknown = hostMeta("nowhere.invalid");
  Callbacks none;
  auto noneHelper = none.helper(unknown);
  EXPECT_FALSE(rule("IP-CIDR,0.0.0.0/0,P")->Match(unknown, noneHelper).first);
  EXPECT_FALSE(rule("IP-CIDR6,::/0,P")->Match(unknown, noneHelper).first);
  EXPECT_EQ(none.resolves, 1);
}

TEST(RuleMatch, ProcessLookupOnlyForProcessRules) {
  auto m = hostMeta("example.com");
  Callbacks callbacks;
  auto helper = callbacks.helper(m);
  // None of these needs the process, so none may trigger the lookup.
  for (const char* line : {"DOMAIN,x.com,P", "IP-CIDR,1.0.0.0/8,P", "DST-PORT,1,P", "NETWORK,udp,P"})
    rule(line)->Match(m, helper);
  EXPECT_EQ(callbacks.processLookups, 0);
  // The first process rule does the lookup even though it then misses; the next one uses the path
  // recorded with it.
  EXPECT_FALSE(rule("PROCESS-NAME,wget,P")->Match(m, helper).first);
  EXPECT_TRUE(rule("PROCESS-PATH,/usr/bin/curl,P")->Match(m, helper).first);
  EXPECT_EQ(callbacks.processLookups, 1);
}

TEST(RuleMatch, DeferredCallbackGivesNoAnswerAndCountsNothing) {
  auto m = hostMeta("example.com");
  bool answered = false;
  RuleMatchHelper helper;
  // Captured by reference because the flag must be set on the very helper passed to Match; a copy
  // would leave the caller unaware that the answer is still pending.
  helper.Resolve = [&] {
    if (!answered) helper.Deferred = true;
  };
  auto wrapped = std::make_shared<RuleWrapper>(rule("IP-CIDR,10.0.0.0/8,P"));
  EXPECT_FALSE(wrapped->Match(m, helper).first);
  EXPECT_TRUE(helper.Deferred);
  // Both counters are unsigned, so a sum of 0 shows that neither moved: a postponed answer is
  // neither a hit nor a miss.
  EXPECT_EQ(wrapped->HitCount() + wrapped->MissCount(), 0u);

  // The answer arrives; the caller asks again.
  answered = true;
  // The caller clears the flag before asking again. If it stayed set, the new result would still
  // look postponed.
  helper.Deferred = false;
  m.DstIP = ip("10.0.0.1");
  EXPECT_TRUE(wrapped->Match(m, helper).first);
  EXPECT_EQ(wrapped->HitCount(), 1u);

  // NOT must not turn a deferred "no" into a "yes".
  auto negated = rule("NOT,((IP-CIDR,10.0.0.0/8)),P");
  auto other = hostMeta("example.com");
  answered = false;
  helper.Deferred = false;
  EXPECT_FALSE(negated->Match(other, helper).first);
  EXPECT_TRUE(helper.Deferred);
}

TEST(RuleWrapper, CountsAndDisabled) {
  // The wrapper passes the inner rule's target and type through and adds the counters around its
  // Match.
  auto wrapped = std::make_shared<RuleWrapper>(rule("DOMAIN,example.com,P"));
  auto hitMeta = hostMeta("example.com"), missMeta = hostMeta("other.com");
  RuleMatchHelper helper;
  EXPECT_TRUE(wrapped->Match(hitMeta, helper).first);
  EXPECT_FALSE(wrapped->Match(missMeta, helper).first);
  EXPECT_FALSE(wrapped->Match(missMeta, helper).first);
  EXPECT_EQ(wrapped->HitCount(), 1u);
  EXPECT_EQ(wrapped->MissCount(), 2u);
  EXPECT_GT(wrapped->HitAt().time_since_epoch().count(), 0);
  EXPECT_EQ(wrapped->Adapter(), "P");
  EXPECT_EQ(wrapped->RuleType(), RuleType::Domain);

  // A disabled rule misses without asking the inner rule's verdict to count: both counters stay as
  // they were, and after enabling they continue from there, so the next hit makes 2.
  wrapped->SetDisabled(true);
  EXPECT_FALSE(wrapped->Match(hitMeta, helper).first);
  EXPECT_FALSE(wrapped->Match(missMeta, helper).first);
  EXPECT_EQ(wrapped->HitCount(), 1u);
  EXPECT_EQ(wrapped->MissCount(), 2u);
  wrapped->SetDisabled(false);
  EXPECT_TRUE(wrapped->Match(hitMeta, helper).first);
  EXPECT_EQ(wrapped->HitCount(), 2u);
}

// A provider that answers from a fixed list of rules, tried in order until one matches. It also
// notes how often it was asked and whether the helper it received could resolve, which lets the
// test see what a rule set hands on.
class FakeProvider : public RuleProvider {
 public:
  explicit FakeProvider(std::string name, std::vector<RulePtr> rules)
      : name_(std::move(name)), rules_(std::move(rules)) {}
  const std::string& Name() const override { return name_; }
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    ++calls;
    sawResolve = static_cast<bool>(helper.Resolve);
    // Only the yes or no counts; the targets of these inner rules are dropped, and the rule set
    // answers with its own.
    for (const auto& r : rules_)
      if (r->Match(metadata, helper).first) return true;
    return false;
  }
  // Mutable because Match is const in the interface but the test still needs to record the calls.
  mutable int calls = 0;
  mutable bool sawResolve = false;

 private:
  std::string name_;
  std::vector<RulePtr> rules_;
};

TEST(RuleSet, LookedUpAtMatchTime) {
  // All three parse before any provider exists, so the name is not checked at this point.
  auto ruleSet = rule("RULE-SET,lan-hosts,DIRECT");
  auto src = rule("RULE-SET,lan-hosts,DIRECT,src");
  auto noResolve = rule("RULE-SET,lan-hosts,DIRECT,no-resolve");
  auto m = hostMeta("example.com", 443);
  // Source address and port fit the provider's rules and the destination does not, so only a rule
  // that looks at the source side can match. The "us" entry is there to show that cached lookups
  // return to their place too.
  m.SrcIP = ip("192.168.1.10");
  m.SrcPort = 50000;
  m.DstGeoIP = {"us"};
  Callbacks callbacks;
  auto helper = callbacks.helper(m);

  // Clears whatever map is installed, so that the first match runs without one.
  SetRuleProviders(nullptr);
  EXPECT_FALSE(ruleSet->Match(m, helper).first);  // no providers at all

  auto provider = std::make_shared<FakeProvider>(
      "lan-hosts", std::vector<RulePtr>{rule("IP-CIDR,192.168.0.0/16,x"), rule("DST-PORT,50000,x")});
  SetRuleProviders(std::make_shared<RuleProviderMap>(RuleProviderMap{{"lan-hosts", provider}}));
  // The host does not resolve and port 443 is not 50000, so neither inner rule matches.
  EXPECT_FALSE(ruleSet->Match(m, helper).first);  // the destination side does not qualify
  EXPECT_TRUE(provider->sawResolve);
  auto [matched, target] = src->Match(m, helper);
  EXPECT_TRUE(matched);
  EXPECT_EQ(target, "DIRECT");
  EXPECT_FALSE(provider->sawResolve);
  // Swapped back afterwards.
  EXPECT_EQ(m.SrcIP, ip("192.168.1.10"));
  EXPECT_EQ(m.SrcPort, 50000);
  // Without the swap back, the source address would still stand here and later rules would match
  // on it.
  EXPECT_FALSE(isValidIP(m.DstIP));
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"us"});
  noResolve->Match(m, helper);
  EXPECT_FALSE(provider->sawResolve);

  SetRuleProviders(std::make_shared<RuleProviderMap>());
  // The same rule object now misses, since the lookup by name happens on each match and the new
  // map is empty.
  EXPECT_FALSE(src->Match(m, helper).first);  // the provider went away
  // The map is global, so it is removed to keep this provider from reaching other tests.
  SetRuleProviders(nullptr);
}

}  // namespace
}  // namespace velmora::engine::rules
