// Member choice of every group kind over proxies whose delay state the test sets, and
// the member list the providers make up.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/adapter/outboundgroup/fallback.h"
#include "engine/adapter/outboundgroup/loadbalance.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/outboundgroup/urltest.h"
#include "tests/engine/adapter/provider/fixtures.h"

namespace velmora::engine::outboundgroup {
namespace {

using testing::FakeProvider;
using testing::FakeProxy;

using FakeList = std::vector<std::shared_ptr<FakeProxy>>;

FakeList fakes(std::initializer_list<const char*> names) {
  FakeList out;
  for (auto n : names) out.push_back(std::make_shared<FakeProxy>(n));
  return out;
}

// Copies the pointers and not the proxies, so a delay or alive state set through the FakeList is
// seen by a group built earlier.
std::vector<ProxyPtr> asProxies(const FakeList& list) { return {list.begin(), list.end()}; }

std::vector<std::string> names(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

// The fallback named COMPATIBLE is what a group lists when its providers yield no member, so that
// name in an expectation means an empty member list.
GroupBaseOption optionOver(std::vector<provider::ProxyProviderPtr> providers, std::string name = "g") {
  GroupBaseOption o;
  o.name = std::move(name);
  o.providers = std::move(providers);
  o.emptyFallback = std::make_shared<FakeProxy>("COMPATIBLE", kDelayUnknown, true, AdapterType::Compatible);
  return o;
}

// Wraps the members in a provider of vehicle type Compatible, the kind that holds a group's own
// members, which filters leave alone.
GroupBaseOption optionOver(const FakeList& members) {
  return optionOver({std::make_shared<FakeProvider>("own", asProxies(members), provider::VehicleType::Compatible)});
}

// The false leaves UDP on and the empty string sets no test URL of the group's own. An empty
// default selection gives the first member.
std::shared_ptr<Selector> selectorOver(GroupBaseOption o, std::string defaultSelected = "") {
  return Selector::create(std::move(o), false, "", std::move(defaultSelected)).value();
}

TEST(MemberListTest, FiltersExclusionsAndOrder) {
  auto a = fakes({"hk-1", "us-1", "hk-2"});
  a.push_back(std::make_shared<FakeProxy>("jp-1", kDelayUnknown, true, AdapterType::Hysteria2));
  auto b = fakes({"us-2", "hk-3"});
  auto own = fakes({"x-1"});
  // Expressions of filter and exclude-filter are separated by a backtick, types by a bar. With
  // hk`1 the first expression lists hk-1, hk-2 and hk-3, and the second adds us-1 and jp-1 but
  // skips hk-1. Excluding 2`jp drops hk-2, us-2 and jp-1, as either expression may match anywhere
  // in the name.
  struct Case {
    const char* name;
    bool withOwn;
    const char* filter;
    const char* excludeFilter;
    const char* excludeType;
    std::vector<std::string> members;
  } cases[] = {
      {"no filter: providers in order", false, "", "", "", {"hk-1", "us-1", "hk-2", "jp-1", "us-2", "hk-3"}},
      {"one filter", false, "hk", "", "", {"hk-1", "hk-2", "hk-3"}},
      // Two providers and two expressions: the whole list is ordered by expression.
      {"reordered by expression", false, "hk`us", "", "", {"hk-1", "hk-2", "hk-3", "us-1", "us-2"}},
      {"a member matched twice is listed once", false, "hk`1", "", "", {"hk-1", "hk-2", "hk-3", "us-1", "jp-1"}},
      {"own members are not filtered", true, "hk", "", "", {"x-1", "hk-1", "hk-2", "hk-3"}},
      {"exclude-filter", false, "", "2`jp", "", {"hk-1", "us-1", "hk-3"}},
      {"exclude-type ignores case", false, "", "", "hysteria2|SOCKS5", {"hk-1", "us-1", "hk-2", "us-2", "hk-3"}},
      {"everything excluded: the empty fallback", false, "", "", "vless|Hysteria2", {"COMPATIBLE"}},
      {"a filter that matches nothing", false, "de", "", "", {"COMPATIBLE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<provider::ProxyProviderPtr> providers;
    // x-1 does not match hk, so it shows up if own members really bypass the filter. Placed first,
    // it must also lead the list.
    if (c.withOwn)
      providers.push_back(std::make_shared<FakeProvider>("own", asProxies(own), provider::VehicleType::Compatible));
    providers.push_back(std::make_shared<FakeProvider>("a", asProxies(a)));
    providers.push_back(std::make_shared<FakeProvider>("b", asProxies(b)));
    auto o = optionOver(providers);
    o.filter = c.filter;
    o.excludeFilter = c.excludeFilter;
    o.excludeType = c.excludeType;
    auto g = selectorOver(std::move(o));
    EXPECT_EQ(names(*g->Proxies()), c.members);
    EXPECT_EQ(g->Now(), c.members.front());
  }
}

TEST(MemberListTest, RebuiltOnlyWhenAVersionChanges) {
  auto pd = std::make_shared<FakeProvider>("a", asProxies(fakes({"a", "b"})));
  auto g = selectorOver(optionOver({pd}));
  const auto first = g->Proxies();
  // Compares the list pointers, so the same list object has to come back and not merely an equal
  // one.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g->Proxies(), first);
  EXPECT_EQ(pd->listReads.load(), 1);

  pd->setProxies(asProxies(fakes({"c"})));
  EXPECT_EQ(names(*g->Proxies()), (std::vector<std::string>{"a", "b"}));  // same version: cached
  ++pd->version;
  EXPECT_EQ(names(*g->Proxies()), std::vector<std::string>{"c"});
  EXPECT_EQ(pd->listReads.load(), 2);

  // An empty list is never kept: the next call looks again.
  pd->setProxies({});
  ++pd->version;
  EXPECT_EQ(g->Now(), "COMPATIBLE");
  EXPECT_EQ(g->Now(), "COMPATIBLE");
  // Two reads from before and one for each of the two Now calls, 2 + 2 = 4.
  EXPECT_EQ(pd->listReads.load(), 4);
}

TEST(MemberListTest, TouchReachesEveryProvider) {
  auto a = std::make_shared<FakeProvider>("a", asProxies(fakes({"a"})));
  auto b = std::make_shared<FakeProvider>("b", asProxies(fakes({"b"})));
  auto sel = selectorOver(optionOver({a, b}));
  Metadata m;
  sel->Unwrap(m, false);
  // A false second argument is a look without use and must leave the providers untouched.
  EXPECT_EQ(a->touches.load() + b->touches.load(), 0);
  sel->Unwrap(m, true);
  EXPECT_EQ(a->touches.load(), 1);
  EXPECT_EQ(b->touches.load(), 1);

  auto ut = URLTest::create(optionOver({a, b}), {}).value();
  ut->Unwrap(m, true);
  ut->Unwrap(m, true);  // served from the cached choice, still counted as use
  EXPECT_EQ(a->touches.load(), 3);
}

TEST(SelectorTest, ChoiceAndSet) {
  auto members = fakes({"a", "b", "c"});
  auto sel = selectorOver(optionOver(members));
  EXPECT_EQ(sel->Now(), "a");
  ASSERT_TRUE(sel->Set("c"));
  EXPECT_EQ(sel->Now(), "c");
  Metadata m;
  EXPECT_EQ(sel->Unwrap(m, false)->Name(), "c");

  auto missing = sel->Set("d");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "proxy not exist");
  EXPECT_EQ(sel->Now(), "c");
  EXPECT_FALSE(sel->Set("C"));  // names compare exactly

  // ForceSet takes a name without checking it. While no member has that name, the first member
  // stands in, and an unknown default selection behaves the same.
  sel->ForceSet("gone");
  EXPECT_EQ(sel->Now(), "a");
  EXPECT_EQ(selectorOver(optionOver(members), "b")->Now(), "b");
  EXPECT_EQ(selectorOver(optionOver(members), "zzz")->Now(), "a");
}

TEST(SelectorTest, UdpFollowsTheCurrentMember) {
  // The true switches UDP off for the group; the same member without it reports UDP support.
  auto sel = Selector::create(optionOver(fakes({"a"})), true, "", "").value();
  EXPECT_FALSE(sel->SupportUDP());
  EXPECT_TRUE(selectorOver(optionOver(fakes({"a"})))->SupportUDP());
}

// The current member and a challenger; `currentFirst` puts the current member at the
// head of the list, which must not cost it its tolerance.
TEST(URLTestGroupTest, ToleranceKeepsTheCurrentMember) {
  // The current member has 120 ms and gives way when challenger + tolerance is below that. 100 +
  // 50 = 150 stays, 60 + 50 = 110 switches, 70 + 50 = 120 is equal and stays, and 119 + 0
  // switches.
  struct Case {
    const char* name;
    std::uint16_t tolerance;
    std::uint16_t challenger;
    bool switches;
  } cases[] = {
      {"within tolerance", 50, 100, false},
      {"faster by more than the tolerance", 50, 60, true},
      {"equal sum does not switch", 50, 70, false},
      {"no tolerance, faster switches", 0, 119, true},
      // 16-bit sum: 50 + 65535 wraps to 49, so the 120 ms member loses.
      {"the sum wraps", 65535, 50, true},
  };
  for (bool currentFirst : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (currentFirst ? ", current first" : ", current second"));
      auto current = std::make_shared<FakeProxy>("current", 120);
      // Starts slower than 120 ms, so the first choice falls on current in either list order. The
      // row's delay is set after that.
      auto challenger = std::make_shared<FakeProxy>("challenger", 400);
      FakeList members = currentFirst ? FakeList{current, challenger} : FakeList{challenger, current};
      URLTestOption u;
      u.tolerance = c.tolerance;
      auto g = URLTest::create(optionOver(members), u).value();
      ASSERT_EQ(g->Now(), "current");
      challenger->set(c.challenger);
      // Drops the kept choice; without it Now would go on answering from before the delay changed.
      g->resetFast();
      EXPECT_EQ(g->Now(), c.switches ? "challenger" : "current");
    }
  }
}

TEST(URLTestGroupTest, DeadAndFixedMembers) {
  auto m = fakes({"a", "b", "c"});
  auto g = URLTest::create(optionOver(m), {}).value();
  for (auto& p : m) p->set(0, false);
  EXPECT_EQ(g->Now(), "a");  // all dead: the first member

  m[0]->set(300);
  m[1]->set(100);
  m[2]->set(200);
  g->resetFast();
  EXPECT_EQ(g->Now(), "b");
  // The current member dies: the fastest alive one takes over at once.
  m[1]->set(0, false);
  g->resetFast();
  EXPECT_EQ(g->Now(), "c");

  // Set takes effect without resetFast, although the kept choice was c.
  ASSERT_TRUE(g->Set("a"));
  EXPECT_EQ(g->fixed(), "a");
  EXPECT_EQ(g->Now(), "a");  // fixed and alive, though slower
  m[0]->set(0, false);
  g->resetFast();
  // The fixed member is dead and b still is, which leaves c at 200 ms.
  EXPECT_EQ(g->Now(), "c");
  EXPECT_EQ(g->Set("x").error().message(), "proxy not exist");
}

TEST(URLTestGroupTest, ChoiceStandsForItsLifetime) {
  auto m = fakes({"a", "b"});
  m[0]->set(100);
  m[1]->set(200);
  auto g = URLTest::create(optionOver(m), {}).value();
  EXPECT_EQ(g->Now(), "a");
  m[0]->set(0, false);
  // Taken after the choice was made, so any further read means a recomputation.
  const int reads = m[1]->delayReads.load();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g->Now(), "a");
  EXPECT_EQ(m[1]->delayReads.load(), reads);  // nothing recomputed
  g->ForceSet("b");
  EXPECT_EQ(g->Now(), "b");
}

TEST(URLTestGroupTest, ConcurrentCallersShareOneComputation) {
  FakeList m;
  // Delays fall from 500 ms for p0 to 301 ms for p199, so the fastest member is the last of the
  // list.
  for (int i = 0; i < 200; ++i) m.push_back(std::make_shared<FakeProxy>("p" + std::to_string(i), 500 - i));
  auto g = URLTest::create(optionOver(m), {}).value();
  auto totalReads = [&] {
    int n = 0;
    for (auto& p : m) n += p->delayReads.load();
    return n;
  };
  EXPECT_EQ(g->Now(), "p199");
  // The cost of one computation is measured with a current member already chosen, the same
  // condition the threads meet; the very first choice had none to compare with.
  g->resetFast();
  const int before = totalReads();
  EXPECT_EQ(g->Now(), "p199");
  const int perComputation = totalReads() - before;
  ASSERT_GT(perComputation, 0);

  // The 16 threads make 3200 calls on a group without a kept choice. Their delay reads together
  // must equal those of one computation, so callers that arrive during it have to wait for or
  // share its result.
  g->resetFast();
  const int start = totalReads();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      Metadata md;
      for (int i = 0; i < 200; ++i)
        if (g->Unwrap(md, true)->Name() != "p199") ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(totalReads() - start, perComputation);
}

TEST(FallbackGroupTest, FirstAliveAndFixedMember) {
  auto m = fakes({"a", "b", "c", "d"});
  auto g = Fallback::create(optionOver(m), {}).value();
  EXPECT_EQ(g->Now(), "a");
  // Fallback follows the alive state on the next call, with no kept choice to reset.
  m[0]->set(0, false);
  EXPECT_EQ(g->Now(), "b");

  ASSERT_TRUE(g->Set("c"));
  EXPECT_EQ(g->Now(), "c");
  // The fixed member dies: the next alive member after it, and the name is forgotten.
  m[2]->set(0, false);
  // The search goes on from the dead c to d, although b, earlier in the list, is alive.
  EXPECT_EQ(g->Now(), "d");
  EXPECT_EQ(g->fixed(), "");
  // c is alive again but no longer fixed, so the first alive member wins, which is b because a is
  // dead.
  m[2]->set(10);
  EXPECT_EQ(g->Now(), "b");

  // A fixed name that is no member does not pin the group to a dead first member.
  g->ForceSet("gone");
  EXPECT_EQ(g->Now(), "b");
  EXPECT_EQ(g->fixed(), "gone");

  for (auto& p : m) p->set(0, false);
  EXPECT_EQ(g->Now(), "a");  // none alive: the first member
  EXPECT_EQ(g->Set("zz").error().message(), "proxy not exist");
}

TEST(LoadBalanceTest, JumpHashMovesOnlyTheKeysOfTheNewBucket) {
  int moved = 0;
  constexpr int kKeys = 20000;
  for (std::uint64_t key = 0; key < kKeys; ++key) {
    // The odd multiplier wraps modulo 2^64, which keeps the keys distinct and spreads the small
    // counters over the whole range.
    const auto before = jumpHash(key * 0x9e3779b97f4a7c15ULL, 10);
    const auto after = jumpHash(key * 0x9e3779b97f4a7c15ULL, 11);
    ASSERT_GE(before, 0);
    ASSERT_LT(before, 10);
    if (before != after) {
      ++moved;
      // Going from 10 to 11 buckets, a key stays where it was or moves to the new bucket, index
      // 10.
      ASSERT_EQ(after, 10);
    }
  }
  // About 1 / 11 = 0.091 of the keys should move, some 1818 of 20000; the margin allows 0.071 to
  // 0.111.
  EXPECT_NEAR(static_cast<double>(moved) / kKeys, 1.0 / 11, 0.02);
}

TEST(LoadBalanceTest, ConsistentHashingIsStableAndSkipsDeadMembers) {
  FakeList m;
  for (int i = 0; i < 8; ++i) m.push_back(std::make_shared<FakeProxy>("p" + std::to_string(i), 50));
  auto g = LoadBalance::create(optionOver(m), {}).value();
  std::set<std::string> used;
  Metadata md;
  for (int i = 0; i < 200; ++i) {
    md.Host = "www.site" + std::to_string(i) + ".com";
    const auto first = g->Unwrap(md, true)->Name();
    used.insert(first);
    EXPECT_EQ(g->Unwrap(md, true)->Name(), first);
    md.Host = "api.site" + std::to_string(i) + ".com";  // same site, same member
    EXPECT_EQ(g->Unwrap(md, true)->Name(), first);
  }
  EXPECT_EQ(used.size(), m.size());

  md.Host = "video.example.com";
  const auto pick = g->Unwrap(md, true)->Name();
  for (auto& p : m)
    if (p->Name() == pick) p->set(0, false);
  const auto next = g->Unwrap(md, true);
  EXPECT_NE(next->Name(), pick);
  EXPECT_TRUE(next->AliveForTestUrl(""));
  for (auto& p : m) p->set(0, false);
  // With nobody alive the first member is returned rather than nothing.
  EXPECT_EQ(g->Unwrap(md, true)->Name(), "p0");
}

TEST(LoadBalanceTest, RoundRobinAndStickySessions) {
  auto m = fakes({"a", "b", "c"});
  LoadBalanceOption rr;
  rr.strategy = "round-robin";
  auto g = LoadBalance::create(optionOver(m), rr).value();
  Metadata md;
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(g->Unwrap(md, true)->Name());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "a"}));
  // Four turns have been taken, a, b, c and a, so b is next.
  EXPECT_EQ(g->Unwrap(md, false)->Name(), "b");  // looking does not move the turn
  EXPECT_EQ(g->Unwrap(md, false)->Name(), "b");
  m[1]->set(0, false);
  // The turn stands at b, which is now dead, so c gets it.
  EXPECT_EQ(g->Unwrap(md, true)->Name(), "c");
  EXPECT_EQ(g->Now(), "");

  FakeList many;
  for (int i = 0; i < 6; ++i) many.push_back(std::make_shared<FakeProxy>("s" + std::to_string(i), 40));
  LoadBalanceOption st;
  st.strategy = "sticky-sessions";
  auto sticky = LoadBalance::create(optionOver(many), st).value();
  md.Host = "example.com";
  std::set<std::string> perSource;
  for (int src = 1; src <= 40; ++src) {
    // The host stays the same, so differing picks can come from the source address alone.
    md.SrcIP = asio::ip::make_address("10.0.0." + std::to_string(src));
    const auto first = sticky->Unwrap(md, true)->Name();
    perSource.insert(first);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sticky->Unwrap(md, true)->Name(), first);
  }
  EXPECT_GT(perSource.size(), 1u);
  md.SrcIP = asio::ip::make_address("10.0.0.1");
  const auto kept = sticky->Unwrap(md, true)->Name();
  for (auto& p : many)
    if (p->Name() == kept) p->set(0, false);
  // After its member dies the session moves to another one and must then stay there on the next
  // call.
  const auto moved = sticky->Unwrap(md, true)->Name();
  EXPECT_NE(moved, kept);
  EXPECT_EQ(sticky->Unwrap(md, true)->Name(), moved);
}

TEST(GroupJsonTest, ShapeByKind) {
  auto m = fakes({"a", "b"});
  auto sel = Selector::create(optionOver(m), false, "", "b").value();
  // ordered_json keeps the keys in document order, so the dump compares the order as well as the
  // values.
  EXPECT_EQ(nlohmann::ordered_json::parse(sel->MarshalJSON()).dump(),
            R"({"type":"Selector","now":"b","all":["a","b"],"testUrl":"","hidden":false,"icon":"",)"
            R"("emptyFallback":"COMPATIBLE"})");
  auto custom = Selector::create(optionOver(m), false, "http://t.test/", "").value();
  EXPECT_EQ(nlohmann::json::parse(custom->MarshalJSON())["testUrl"], "http://t.test/");

  URLTestOption u;
  u.testUrl = "http://u.test/";
  u.expectedStatus = "204";
  auto o = optionOver(m);
  o.hidden = true;
  o.icon = "x.svg";
  auto ut = URLTest::create(o, u).value();
  // Fixing b shows up twice in the output, as now and as fixed.
  ASSERT_TRUE(ut->Set("b"));
  EXPECT_EQ(nlohmann::ordered_json::parse(ut->MarshalJSON()).dump(),
            R"({"type":"URLTest","now":"b","all":["a","b"],"testUrl":"http://u.test/","expectedStatus":"204",)"
            R"("fixed":"b","hidden":true,"icon":"x.svg","emptyFallback":"COMPATIBLE"})");

  FallbackOption f;
  f.testUrl = "http://f.test/";
  auto fb = Fallback::create(optionOver(m), f).value();
  EXPECT_EQ(nlohmann::ordered_json::parse(fb->MarshalJSON()).dump(),
            R"({"type":"Fallback","now":"a","all":["a","b"],"testUrl":"http://f.test/","expectedStatus":"*",)"
            R"("fixed":"","hidden":false,"icon":"","emptyFallback":"COMPATIBLE"})");

  auto lb = LoadBalance::create(optionOver(m), {}).value();
  auto lbJson = nlohmann::json::parse(lb->MarshalJSON());
  EXPECT_EQ(lbJson["type"], "LoadBalance");
  EXPECT_EQ(lbJson["all"], nlohmann::json::array({"a", "b"}));
  // The key is left out altogether, in line with the empty Now of this kind.
  EXPECT_FALSE(lbJson.contains("now"));
}

}  // namespace
}  // namespace velmora::engine::outboundgroup
