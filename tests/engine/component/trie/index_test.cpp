/*
 * Checks the domain, keyword and CIDR indexes, which share one contract: entries are added with a
 * position, Build prepares the index, and FirstAtOrAfter(key, from) gives the smallest position
 * not below from whose entry matches, or nothing. Small tables pin down the boundaries, and the
 * larger random tests compare the answer with a plain scan over the same entries. The random
 * generators have fixed seeds, so a failure can be repeated. Prefix is tested on its own as well,
 * because CidrIndex is filled with parsed prefixes.
 */
#include <random>

#include <gtest/gtest.h>

#include "engine/component/trie/cidr_index.h"
#include "engine/component/trie/domain_index.h"
#include "engine/component/trie/keyword_index.h"

namespace velmora::engine::trie {
namespace {

using boost::asio::ip::make_address;

TEST(DomainIndex, FirstPositionAtOrAfter) {
  DomainIndex index;
  index.Add("example.com", DomainIndex::Kind::Suffix, 7);
  index.Add("www.example.com", DomainIndex::Kind::Exact, 3);
  index.Add("com", DomainIndex::Kind::Suffix, 12);
  index.Add("example.com", DomainIndex::Kind::Exact, 1);
  index.Build();
  struct Case {
    const char* host;
    std::uint32_t from;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"www.example.com", 0, 3},
      {"www.example.com", 4, 7},
      {"www.example.com", 8, 12},
      {"www.example.com", 13, {}},
      {"example.com", 0, 1},
      {"example.com", 2, 7},
      {"badexample.com", 0, 12},
      {"a.www.example.com", 0, 7},
      {"example.org", 0, {}},
      {"", 0, {}},
      {"com", 0, 12},
      {".com", 0, 12},
  };
  for (const auto& c : cases) EXPECT_EQ(index.FirstAtOrAfter(c.host, c.from), c.want) << c.host << " from " << c.from;

  // Built again after more entries, the old ones stay.
  index.Add("org", DomainIndex::Kind::Suffix, 20);
  index.Build();
  EXPECT_EQ(index.FirstAtOrAfter("example.org", 0), 20u);
  EXPECT_EQ(index.FirstAtOrAfter("www.example.com", 0), 3u);
}

TEST(DomainIndex, LargeTableAgreesWithBruteForce) {
  std::mt19937 rng(42);
  // Six letters times forty numbers make 240 labels, so among 20000 entries the same domain turns
  // up at many positions.
  auto label = [&] { return std::string(1, static_cast<char>('a' + rng() % 6)) + std::to_string(rng() % 40); };
  struct Key {
    std::string domain;
    DomainIndex::Kind kind;
    std::uint32_t position;
  };
  std::vector<Key> keys;
  DomainIndex index;
  for (std::uint32_t p = 0; p < 20000; ++p) {
    std::string domain = label() + "." + (rng() % 2 ? "com" : label());
    auto kind = rng() % 3 ? DomainIndex::Kind::Suffix : DomainIndex::Kind::Exact;
    // Even positions leave gaps, so from can fall on an entry or between two. The last position is
    // 39998, and a from of 39999 must find nothing.
    keys.push_back({domain, kind, p * 2});
    index.Add(domain, kind, p * 2);
  }
  index.Build();
  for (int i = 0; i < 3000; ++i) {
    std::string host = (rng() % 2 ? label() + "." : "") + keys[rng() % keys.size()].domain;
    // No stored domain ends in "nowhere", so about a fifth of the queries have to miss.
    if (rng() % 5 == 0) host = label() + ".nowhere";
    auto from = static_cast<std::uint32_t>(rng() % 40000);
    std::optional<std::uint32_t> want;
    for (const auto& k : keys) {
      // Drops positions below from and those no better than the best so far, which leaves the
      // smallest match whatever the order of the keys.
      if (k.position < from || (want && k.position >= *want)) continue;
      bool hit = host == k.domain || (k.kind == DomainIndex::Kind::Suffix && host.size() > k.domain.size() &&
                                      host.ends_with(k.domain) && host[host.size() - k.domain.size() - 1] == '.');
      if (hit) want = k.position;
    }
    ASSERT_EQ(index.FirstAtOrAfter(host, from), want) << host << " from " << from;
  }
}

TEST(KeywordIndex, OverlappingKeywordsAgreeWithBruteForce) {
  std::mt19937 rng(7);
  // A two-letter alphabet makes keywords overlap and nest, the hard case for the links.
  auto word = [&](std::size_t maxLength) {
    std::string w(1 + rng() % maxLength, 'a');
    for (char& c : w) c = "ab."[rng() % 3];
    return w;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<std::pair<std::string, std::uint32_t>> keys;
    KeywordIndex index;
    for (std::uint32_t p = 0; p < 60; ++p) {
      // Positions are three apart and shift with the round. They end at 179 at most, while from
      // goes up to 199, so some queries start past the last entry.
      keys.emplace_back(word(5), p * 3 + round % 3);
      index.Add(keys.back().first, keys.back().second);
    }
    index.Build();
    for (int i = 0; i < 300; ++i) {
      std::string text = word(24);
      auto from = static_cast<std::uint32_t>(rng() % 200);
      std::optional<std::uint32_t> want;
      for (const auto& [keyword, position] : keys)
        if (position >= from && (!want || position < *want) && text.find(keyword) != std::string::npos) want = position;
      ASSERT_EQ(index.FirstAtOrAfter(text, from), want) << text << " from " << from;
    }
  }
  KeywordIndex none;
  none.Build();
  EXPECT_FALSE(none.FirstAtOrAfter("anything", 0));
}

TEST(Prefix, ParseAndContains) {
  struct Case {
    const char* text;
    bool ok;
    const char* canonical;
  } cases[] = {
      {"10.0.0.0/8", true, "10.0.0.0/8"},
      {"10.1.2.3/8", true, "10.0.0.0/8"},
      {"0.0.0.0/0", true, "0.0.0.0/0"},
      {"1.2.3.4/32", true, "1.2.3.4/32"},
      {"2001:db8::1/32", true, "2001:db8::/32"},
      {"1.2.3.4", false, ""},
      {"1.2.3.4/33", false, ""},
      {"::/129", false, ""},
      {"1.2.3/8", false, ""},
      {"1.2.3.4/08", false, ""},
      {"1.2.3.4/-1", false, ""},
      {"fe80::1%eth0/64", false, ""},
      {"example.com/8", false, ""},
      {"/8", false, ""},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (p) {
      EXPECT_EQ(p->ToString(), c.canonical);
    }
  }
  // With nine fixed bits the second octet's top bit decides: 200 has it set and is inside, 1 has
  // not. A mapped IPv6 address is not unmapped before the comparison.
  auto v4 = *Prefix::Parse("10.128.0.0/9");
  EXPECT_TRUE(v4.Contains(make_address("10.200.1.1")));
  EXPECT_FALSE(v4.Contains(make_address("10.1.1.1")));
  EXPECT_FALSE(v4.Contains(make_address("::ffff:10.200.1.1")));
}

TEST(CidrIndex, LongestAndShortestPrefixesByPosition) {
  CidrIndex index;
  index.Add(*Prefix::Parse("10.0.0.0/8"), 9);
  index.Add(*Prefix::Parse("10.1.0.0/16"), 2);
  index.Add(*Prefix::Parse("10.1.2.0/24"), 5);
  index.Add(*Prefix::Parse("0.0.0.0/0"), 30);
  index.Add(*Prefix::Parse("2001:db8::/32"), 4);
  index.Add(*Prefix::Parse("::/0"), 40);
  index.Build();
  struct Case {
    const char* address;
    std::uint32_t from;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"10.1.2.3", 0, 2},  {"10.1.2.3", 3, 5},   {"10.1.2.3", 6, 9},    {"10.1.2.3", 10, 30},   {"10.1.9.9", 3, 9},
      {"11.0.0.1", 0, 30}, {"10.1.2.3", 31, {}}, {"2001:db8::5", 0, 4}, {"2001:db9::5", 0, 40}, {"2001:db8::5", 41, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(index.FirstAtOrAfter(make_address(c.address), c.from), c.want) << c.address << " from " << c.from;
}

}  // namespace
}  // namespace velmora::engine::trie
