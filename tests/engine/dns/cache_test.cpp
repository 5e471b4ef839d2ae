// The answer cache: LRU and ARC eviction, stale entries, and the wire form kept with
// each answer.
#include "engine/dns/cache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace velmora::engine::dns {
namespace {

using namespace std::chrono_literals;

Message answerFor(const std::string& name, const char* address = "10.0.0.1") {
  Message query = Message::Query(name, kTypeA);
  Message m = EmptyReply(query);
  m.AddAnswer(Record{name + ".", kTypeA, 60, asio::ip::make_address(address), {}});
  return m;
}

const auto kLater = Cache::Clock::now() + 1h;

TEST(CacheTest, AlgorithmNames) {
  EXPECT_EQ(ParseCacheAlgorithm("arc"), CacheAlgorithm::ARC);
  EXPECT_EQ(ParseCacheAlgorithm("ARC"), CacheAlgorithm::ARC);
  EXPECT_EQ(ParseCacheAlgorithm("lru"), CacheAlgorithm::LRU);
  EXPECT_EQ(ParseCacheAlgorithm(""), CacheAlgorithm::LRU);
  EXPECT_EQ(Cache(0).capacity(), kDefaultCacheSize);
}

// Two names used again and again, then a scan of names used once: LRU loses the two to
// the scan, ARC keeps them (they sit in the list of entries seen more than once).
TEST(CacheTest, ArcKeepsFrequentEntriesThroughAScanLruDoesNot) {
  for (const auto algorithm : {CacheAlgorithm::LRU, CacheAlgorithm::ARC}) {
    Cache cache(4, algorithm);
    for (const char* key : {"hot1", "hot2"}) {
      cache.Set(key, answerFor(key), kLater);
      ASSERT_TRUE(cache.Get(key));
    }
    for (int i = 0; i < 12; ++i) {
      const std::string key = "scan" + std::to_string(i);
      cache.Set(key, answerFor(key), kLater);
    }
    const bool kept = cache.Get("hot1").has_value() && cache.Get("hot2").has_value();
    EXPECT_EQ(kept, algorithm == CacheAlgorithm::ARC);
    EXPECT_EQ(cache.size(), 4u);
  }
}

// A key evicted from the seen-once list and asked for again widens that list's share.
TEST(CacheTest, ArcGhostHitAdaptsTheTarget) {
  Cache cache(2, CacheAlgorithm::ARC);
  cache.Set("a", answerFor("a"), kLater);
  cache.Set("b", answerFor("b"), kLater);
  ASSERT_TRUE(cache.Get("b"));  // seen twice
  cache.Set("c", answerFor("c"), kLater);
  EXPECT_FALSE(cache.Get("a")) << "evicted, only its key is left";
  EXPECT_EQ(cache.arcTarget(), 0u);
  cache.Set("a", answerFor("a", "10.0.0.9"), kLater);
  EXPECT_EQ(cache.arcTarget(), 1u);
  auto hit = cache.Get("a");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->message().Answers()[0].address->to_string(), "10.0.0.9");
  EXPECT_EQ(cache.size(), 2u);
  // The room came from the seen-twice side, now below its share.
  EXPECT_TRUE(cache.Get("c"));
  EXPECT_FALSE(cache.Get("b"));
}

TEST(CacheTest, ExpiredEntriesAreKeptAndMarkedStale) {
  for (const auto algorithm : {CacheAlgorithm::LRU, CacheAlgorithm::ARC}) {
    Cache cache(8, algorithm);
    const auto now = Cache::Clock::now();
    cache.Set("old", answerFor("old"), now - 1s);
    cache.Set("new", answerFor("new"), now + 60s);
    auto old = cache.Get("old", now);
    auto fresh = cache.Get("new", now);
    ASSERT_TRUE(old && fresh);
    EXPECT_TRUE(old->stale);
    EXPECT_FALSE(fresh->stale);
    // Refreshing the entry makes it fresh again.
    cache.Set("old", answerFor("old"), now + 60s);
    EXPECT_FALSE(cache.Get("old", now)->stale);
    cache.Clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.Get("new", now));
  }
}

// Random traffic over more keys than fit: every hit returns the answer last stored for
// that key, and the cache never holds more than its capacity.
TEST(CacheTest, RandomTrafficNeverReturnsAWrongAnswerOrOverfills) {
  for (const auto algorithm : {CacheAlgorithm::LRU, CacheAlgorithm::ARC}) {
    Cache cache(16, algorithm);
    std::map<std::string, std::string> last;
    std::mt19937 gen(7);
    // Skewed keys: a few are hot, most are rare.
    std::discrete_distribution<int> pick({40, 20, 10, 5, 5, 5, 5, 5, 5});
    std::uniform_int_distribution<int> rare(0, 63), octet(1, 254);
    std::size_t hits = 0;
    for (int i = 0; i < 5000; ++i) {
      const int bucket = pick(gen);
      const std::string key = bucket < 3 ? "hot" + std::to_string(bucket) : "k" + std::to_string(rare(gen));
      if (auto hit = cache.Get(key)) {
        ++hits;
        ASSERT_TRUE(last.contains(key));
        EXPECT_EQ(hit->message().Answers()[0].address->to_string(), last[key]) << key;
      } else {
        const std::string address = "10.0.0." + std::to_string(octet(gen));
        cache.Set(key, answerFor(key, address.c_str()), kLater);
        last[key] = address;
      }
      ASSERT_LE(cache.size(), 16u);
    }
    EXPECT_GT(hits, 1000u) << "the hot keys should mostly hit";
  }
}

TEST(CacheTest, PlainAnswersAreKeptInWireFormToo) {
  Cache cache(4);
  Message m = answerFor("wire.test");
  m.AddAnswer(Record{"wire.test.", kTypeAAAA, 30, asio::ip::make_address("2001:db8::1"), {}});
  cache.Set("k", std::move(m), kLater);
  auto hit = cache.Get("k");
  ASSERT_TRUE(hit && hit->entry->wire);
  const auto& w = *hit->entry->wire;
  ASSERT_EQ(w.ttlOffsets.size(), 2u);
  ASSERT_EQ(w.addresses.size(), 2u);
  EXPECT_EQ(wire::get32(w.bytes.data() + w.ttlOffsets[0]), 60u);
  EXPECT_EQ(wire::get32(w.bytes.data() + w.ttlOffsets[1]), 30u);
  EXPECT_EQ(w.addresses[1].ip.to_string(), "2001:db8::1");
  EXPECT_EQ(w.nameEnd, wire::kHeaderSize + std::string_view("\4wire\4test").size() + 1);
}

}  // namespace
}  // namespace velmora::engine::dns
