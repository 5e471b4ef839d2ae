/*
 * Exercises the fake-IP pool with its in-memory store, then the filter that decides which hosts
 * are kept out of it. Lookup gives a name an address or returns the one it already has, and
 * LookBack goes the other way. Addresses are handed out upwards from the fourth after the network
 * address and start again after the last usable one, so the expected values depend on the exact
 * order of earlier lookups. A name can lose its address in two ways, by reuse after a wrap or by
 * eviction from a full store, and separate tests cover each.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/component/fakeip/pool.h"
#include "engine/component/fakeip/skipper.h"
#include "engine/rules/parser.h"

namespace velmora::engine::fakeip {
namespace {

std::shared_ptr<Pool> newPool(std::string_view range, std::size_t size = kMemoryStoreSize) {
  auto net = Network::Parse(range);
  EXPECT_TRUE(net) << range;
  PoolOptions options;
  options.ipNet = *net;
  options.size = size;
  auto pool = Pool::New(options);
  EXPECT_TRUE(pool) << range << ": " << pool.error().message();
  return *pool;
}

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(FakeIPPool, HandsOutAddressesInOrderAndRemembersNames) {
  auto pool = newPool("198.18.0.1/16");
  EXPECT_EQ(pool->Gateway().to_string(), "198.18.0.1");
  EXPECT_EQ(pool->First().to_string(), "198.18.0.4");
  EXPECT_EQ(pool->Broadcast().to_string(), "198.18.255.255");
  EXPECT_EQ(pool->IPNet().ToString(), "198.18.0.0/16");
  EXPECT_EQ(pool->Lookup("one.example").to_string(), "198.18.0.4");
  EXPECT_EQ(pool->Lookup("two.example").to_string(), "198.18.0.5");
  EXPECT_EQ(pool->Lookup("ONE.example").to_string(), "198.18.0.4") << "names are case-insensitive";
  EXPECT_EQ(pool->LookBack(ip("198.18.0.5")), "two.example");
  EXPECT_EQ(pool->LookBack(ip("::ffff:198.18.0.4")), "one.example") << "mapped addresses are unmapped";
  EXPECT_TRUE(pool->Exist(ip("198.18.0.4")));
  EXPECT_FALSE(pool->Exist(ip("198.18.0.6")));
  EXPECT_FALSE(pool->LookBack(ip("10.0.0.4")));
}

TEST(FakeIPPool, WrapsAroundAndReplacesTheOldestRelation) {
  // The default /16 holds 65531 addresses from .0.4 to .255.254.
  auto pool = newPool("198.18.0.1/16", 70000);
  for (int i = 0; i < 65531; ++i) pool->Lookup(fmt::format("n{}.example", i));
  // The offset is the address handed out last. Reaching the end does not yet count as a cycle; the
  // next new name causes the wrap.
  EXPECT_EQ(pool->Offset().to_string(), "198.18.255.254");
  EXPECT_FALSE(pool->Cycled());
  EXPECT_EQ(pool->Lookup("wrapped.example").to_string(), "198.18.0.4");
  EXPECT_TRUE(pool->Cycled());
  EXPECT_EQ(pool->LookBack(ip("198.18.0.4")), "wrapped.example");
  // The name that held the address lost it and gets a new one.
  EXPECT_EQ(pool->Lookup("n0.example").to_string(), "198.18.0.5");
  EXPECT_EQ(pool->LookBack(ip("198.18.0.5")), "n0.example");
}

TEST(FakeIPPool, MemoryStoreForgetsLeastRecentlyUsed) {
  auto pool = newPool("10.0.0.0/8", 3);
  auto a = pool->Lookup("a.example");
  pool->Lookup("b.example");
  pool->Lookup("c.example");
  // The names hold .4, .5 and .6 in a store of three. Touching "a" makes "b" the least recently
  // used, so adding "d" removes .5.
  pool->Lookup("a.example");  // refreshes a
  pool->Lookup("d.example");  // evicts b
  EXPECT_EQ(pool->LookBack(a), "a.example");
  EXPECT_FALSE(pool->LookBack(ip("10.0.0.5")));
  EXPECT_NE(pool->Lookup("b.example").to_string(), "10.0.0.5") << "an evicted name gets a fresh address";
}

TEST(FakeIPPool, SmallAndIPv6Ranges) {
  // Each prefix leaves at most four addresses, offsets 0 to 3, so the first one to hand out,
  // offset 4, lies outside the range.
  for (const char* bad : {"10.0.0.0/30", "10.0.0.0/31", "10.0.0.0/32", "fd00::/127", "fd00::/126"}) {
    PoolOptions options;
    options.ipNet = *Network::Parse(bad);
    auto pool = Pool::New(options);
    ASSERT_FALSE(pool) << bad;
    EXPECT_EQ(pool.error().message(), "ipnet don't have valid ip");
  }
  auto tiny = newPool("10.0.0.0/29");  // .4, .5, .6 usable; .7 is the last
  EXPECT_EQ(tiny->Lookup("a").to_string(), "10.0.0.4");
  tiny->Lookup("b");
  tiny->Lookup("c");
  EXPECT_EQ(tiny->Lookup("d").to_string(), "10.0.0.4");
  EXPECT_EQ(tiny->LookBack(ip("10.0.0.4")), "d");
  EXPECT_EQ(tiny->Lookup("a").to_string(), "10.0.0.5") << "a lost its address to d";

  // The same offsets apply to IPv6: gateway at 1, first address at 4, and the last address of the
  // prefix as broadcast.
  auto v6 = newPool("fdfe:dcba:9876::/64");
  EXPECT_EQ(v6->Gateway().to_string(), "fdfe:dcba:9876::1");
  EXPECT_EQ(v6->Lookup("a.example").to_string(), "fdfe:dcba:9876::4");
  EXPECT_EQ(v6->Broadcast().to_string(), "fdfe:dcba:9876:0:ffff:ffff:ffff:ffff");
  EXPECT_FALSE(v6->Exist(ip("198.18.0.4")));

  // Rejected for a prefix longer than 32 bits, for a missing prefix and for a zone identifier.
  EXPECT_FALSE(Network::Parse("10.0.0.0/33"));
  EXPECT_FALSE(Network::Parse("10.0.0.0"));
  EXPECT_FALSE(Network::Parse("fe80::1%eth0/64"));
}

TEST(FakeIPPool, CloneKeepsNamesAndPositionOfTheSameRange) {
  auto old = newPool("198.18.0.1/16");
  old->Lookup("a.example");
  old->Lookup("b.example");
  auto same = newPool("198.18.0.1/16");
  same->CloneFrom(*old);
  EXPECT_EQ(same->LookBack(ip("198.18.0.5")), "b.example");
  // "a" and "b" hold .4 and .5, so .6 shows that the position was cloned along with the names.
  EXPECT_EQ(same->Lookup("c.example").to_string(), "198.18.0.6");

  auto other = newPool("198.18.0.1/24");
  other->CloneFrom(*old);
  // Names are cloned even though the prefix length differs, and .4 fits both ranges. Only the
  // position is not taken over, so the next new name starts at .4 and displaces this one.
  EXPECT_EQ(other->Lookup("a.example").to_string(), "198.18.0.4");
  EXPECT_EQ(other->Lookup("z.example").to_string(), "198.18.0.4")
      << "a different range starts over, reusing the cloned address";

  ASSERT_TRUE(same->FlushFakeIP());
  EXPECT_FALSE(same->LookBack(ip("198.18.0.4")));
  // Flushing clears the relations and rewinds the position; otherwise this name would get .7.
  EXPECT_EQ(same->Lookup("new.example").to_string(), "198.18.0.4");
}

TEST(FakeIPSkipper, Modes) {
  auto listed = [](std::string_view host) { return host == "listed.example"; };
  Skipper black{FilterMode::Blacklist, {listed}, {}};
  // The trailing dot is removed before matching, since the matcher compares against the name
  // without it.
  EXPECT_TRUE(black.ShouldSkipped("listed.example."));
  EXPECT_FALSE(black.ShouldSkipped("other.example"));
  Skipper white{FilterMode::Whitelist, {listed}, {}};
  EXPECT_FALSE(white.ShouldSkipped("listed.example"));
  EXPECT_TRUE(white.ShouldSkipped("other.example"));

  Skipper rule{FilterMode::Rule, {}, {}};
  // Order matters: the suffix rule also matches keep.corp.example, so placing it first would give
  // that host its real address.
  for (const char* line : {"DOMAIN,keep.corp.example,fake-ip", "DOMAIN-SUFFIX,corp.example,real-ip"})
    rule.rules.push_back(*rules::ParseRuleLine(line));
  EXPECT_FALSE(rule.ShouldSkipped("keep.corp.example")) << "the first matching rule decides";
  EXPECT_TRUE(rule.ShouldSkipped("x.corp.example"));
  EXPECT_FALSE(rule.ShouldSkipped("other.example")) << "no match keeps the fake address";

  // Mode names are parsed without regard to case, and an unknown one is an error, not a default.
  EXPECT_EQ(parseFilterMode("WhiteList"), FilterMode::Whitelist);
  EXPECT_EQ(parseFilterMode("grey").error().message(), "invalid mode");
}

}  // namespace
}  // namespace velmora::engine::fakeip
