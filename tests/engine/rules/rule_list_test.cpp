/*
 * Compares the indexed rule list with a plain linear scan and requires the same answers from both.
 * Random rules and connections draw on small shared vocabularies, so that they overlap and often
 * match. walk() drives either matcher, resuming after a deferred lookup and stepping past
 * pass-through targets, and records an Outcome to compare. Hit and miss counters must agree too,
 * also after rules are switched off and on. The remaining tests fix one list's match order by hand
 * and share a list between threads.
 */
#include "engine/rules/rule_list.h"

#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/engine/rules/helpers.h"
#include "engine/rules/wrapper/wrapper.h"

namespace velmora::engine::rules {
namespace {

using namespace testing;

const char* const kLabels[] = {"alpha", "beta", "gamma", "delta", "cdn", "img", "api", "x"};
const char* const kTlds[] = {"com", "net", "org", "cn", "io"};

// Puts 1 to maxLabels labels in front of a top-level domain, for instance `img.cdn.com` with two.
// maxLabels must be above zero, as it is a divisor. `% 5` and `% 8` repeat the table lengths, so
// entries added there are not drawn until these change.
std::string randomDomain(std::mt19937& rng, int maxLabels) {
  std::string d = kTlds[rng() % 5];
  int labels = 1 + static_cast<int>(rng() % maxLabels);
  for (int i = 0; i < labels; ++i) d = std::string(kLabels[rng() % 8]) + "." + d;
  return d;
}

std::string randomPrefix(std::mt19937& rng) {
  if (rng() % 4 == 0) return fmt::format("2001:db8:{:x}::/{}", rng() % 4, 32 + rng() % 33);
  return fmt::format("10.{}.{}.0/{}", rng() % 4, rng() % 4, 8 + rng() % 17);
}

std::string randomAddress(std::mt19937& rng) {
  if (rng() % 4 == 0) return fmt::format("2001:db8:{:x}::{:x}", rng() % 4, rng() % 3);
  return fmt::format("10.{}.{}.{}", rng() % 4, rng() % 4, rng() % 3);
}

// Runs of one kind, the way subscriptions group their lines.
std::vector<std::string> randomLines(std::mt19937& rng, int count) {
  std::vector<std::string> lines;
  const char* const targets[] = {"A", "B", "PassGroup", "C"};
  while (static_cast<int>(lines.size()) < count) {
    // Kinds 1 and 2 both give DOMAIN-SUFFIX, which is thus twice as likely, and 10 falls to the
    // default branch.
    int kind = static_cast<int>(rng() % 11);
    int run = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < run; ++i) {
      std::string target = targets[rng() % 4];
      switch (kind) {
        case 0: lines.push_back(fmt::format("DOMAIN,{},{}", randomDomain(rng, 2), target)); break;
        case 1:
        case 2: lines.push_back(fmt::format("DOMAIN-SUFFIX,{},{}", randomDomain(rng, 1), target)); break;
        case 3: lines.push_back(fmt::format("IP-CIDR,{},{}", randomPrefix(rng), target)); break;
        case 4: lines.push_back(fmt::format("IP-CIDR,{},{},no-resolve", randomPrefix(rng), target)); break;
        case 5: lines.push_back(fmt::format("SRC-IP-CIDR,{},{}", randomPrefix(rng), target)); break;
        case 6: {
          // Whole labels, pieces of them and pieces across a dot, so keywords overlap.
          static const char* const kKeywords[] = {"alpha", "ph", "a.b", "ta.c", "c", "pi.", "gamma", "amm", "x.i"};
          lines.push_back(fmt::format("DOMAIN-KEYWORD,{},{}", kKeywords[rng() % 9], target));
          break;
        }
        case 7: lines.push_back(fmt::format("DST-PORT,{},{}", 440 + rng() % 6, target)); break;
        case 8: lines.push_back(fmt::format("GEOIP,lan,{}", target)); break;
        case 9:
          lines.push_back(fmt::format("IP-CIDR,{},{}{}", randomPrefix(rng), target, rng() % 2 ? ",no-resolve" : ""));
          break;
        default:
          if (rng() % 2)
            lines.push_back(fmt::format("DOMAIN-WILDCARD,*.{}.*,{}", kLabels[rng() % 8], target));
          else
            lines.push_back(fmt::format("DOMAIN-REGEX,^{}\\.,{}", kLabels[rng() % 8], target));
          break;
      }
    }
  }
  // Runs are added whole and can overshoot: 18 lines plus a run of 5 gives 23, cut back here to a
  // count of 20.
  lines.resize(count);
  return lines;
}

// names holds the answers for walk()'s lookup; a host without an entry stands for a lookup that
// finds nothing.
struct Connection {
  Metadata meta;
  std::map<std::string, std::string> names;
};

Connection randomConnection(std::mt19937& rng) {
  Connection c;
  if (rng() % 4 == 0) {
    c.meta.DstIP = ip(randomAddress(rng).c_str());
  } else {
    c.meta.Host = randomDomain(rng, 3);
    if (rng() % 2) c.names[c.meta.Host] = randomAddress(rng);
  }
  c.meta.SrcIP = ip(randomAddress(rng).c_str());
  c.meta.DstPort = static_cast<std::uint16_t>(440 + rng() % 6);
  return c;
}

// The number of lookups is part of equality, so an index that finds the right rules but resolves
// more often than the linear scan still fails.
struct Outcome {
  std::vector<std::pair<std::size_t, std::string>> visits;  // every rule the walk stopped at
  int resolves = 0;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "resolves=" << o.resolves << " visits:";
  for (const auto& [index, target] : o.visits) *os << " " << index << "=" << target;
}

// What the tunnel does: take the first match, skip targets that pass, continue after them.
// The resolve callback first defers (as an asynchronous lookup would) and answers on the
// next call.
template <class MatchFrom>
Outcome walk(Connection c, MatchFrom&& matchFrom) {
  Outcome out;
  bool pending = false, resolved = false;
  RuleMatchHelper helper;
  helper.Resolve = [&] {
    if (resolved || c.meta.Host.empty() || isValidIP(c.meta.DstIP)) return;
    if (!pending) {
      pending = true;
      helper.Deferred = true;
      return;
    }
    // Set even when the name has no entry, so a failed lookup is counted once and not repeated for
    // later rules.
    resolved = true;
    ++out.resolves;
    if (auto it = c.names.find(c.meta.Host); it != c.names.end()) c.meta.DstIP = ip(it->second.c_str());
  };
  std::size_t from = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    auto result = matchFrom(from, c.meta, helper);
    if (result.status == RuleListMatch::Status::Deferred) {
      // Resumes at the reported index without adding one, since the rule there still has to be
      // tested with the address.
      from = result.index;
      continue;
    }
    if (!result.matched()) break;
    out.visits.emplace_back(result.index, result.target);
    if (result.target != "PassGroup") break;
    from = result.index + 1;
  }
  return out;
}

std::vector<std::shared_ptr<RuleWrapper>> wrapAll(const std::vector<std::string>& lines) {
  std::vector<std::shared_ptr<RuleWrapper>> out;
  for (const auto& line : lines) out.push_back(std::make_shared<RuleWrapper>(rule(line)));
  return out;
}

TEST(RuleList, IndexAgreesWithTheLinearWalk) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 60; ++round) {
    auto lines = randomLines(rng, 20 + static_cast<int>(rng() % 700));  // past one ledger block
    // Each call parses the lines anew, so the two sides share no counters and no disabled flags.
    auto indexedWrappers = wrapAll(lines), linearWrappers = wrapAll(lines);
    std::vector<RulePtr> indexedRules(indexedWrappers.begin(), indexedWrappers.end());
    std::vector<RulePtr> linearRules(linearWrappers.begin(), linearWrappers.end());
    RuleList list(indexedRules, 1 + rng() % 4);
    ASSERT_GT(list.IndexedRules(), 0u);

    // walk() takes the connection by value, so an address that one matcher's lookup writes into
    // the metadata can't reach the other's run.
    auto traffic = [&](int connections) {
      for (int i = 0; i < connections; ++i) {
        auto c = randomConnection(rng);
        auto indexed =
            walk(c, [&](std::size_t f, Metadata& m, const RuleMatchHelper& h) { return list.MatchFrom(f, m, h); });
        auto linear = walk(c, [&](std::size_t f, Metadata& m, const RuleMatchHelper& h) {
          return LinearMatchFrom(linearRules, f, m, h);
        });
        ASSERT_EQ(indexed, linear) << "round " << round << " host=" << c.meta.Host << " dst=" << c.meta.DstIP;
      }
    };
    // Flips about one rule in five, identically on both sides, while the list stays built: the
    // index must heed the flag when matching, not just at construction.
    auto toggle = [&] {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (rng() % 5) continue;
        bool disabled = !indexedWrappers[i]->Disabled();
        indexedWrappers[i]->SetDisabled(disabled);
        linearWrappers[i]->SetDisabled(disabled);
      }
    };
    traffic(40);
    toggle();
    traffic(40);
    toggle();
    traffic(40);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(indexedWrappers[i]->HitCount(), linearWrappers[i]->HitCount()) << lines[i] << " at " << i;
      ASSERT_EQ(indexedWrappers[i]->MissCount(), linearWrappers[i]->MissCount()) << lines[i] << " at " << i;
    }
  }
}

TEST(RuleList, FirstMatchAtOrAfterPosition) {
  std::vector<RulePtr> rules;
  for (const char* line :
       {"DOMAIN-SUFFIX,example.com,First", "DOMAIN,www.example.com,Second", "DOMAIN-SUFFIX,other.org,Third",
        "DOMAIN-SUFFIX,com,Fourth", "DOMAIN-KEYWORD,exam,Fifth", "IP-CIDR,10.0.0.0/8,Sixth",
        "IP-CIDR,10.1.0.0/16,Seventh", "IP-CIDR,10.1.2.0/24,Eighth", "IP-CIDR,0.0.0.0/0,Ninth", "MATCH,Last"})
    rules.push_back(rule(line));
  RuleList list(rules, 2);
  // Five domain lines and four IP-CIDR lines make nine; MATCH is left out.
  EXPECT_EQ(list.IndexedRules(), 9u);  // the keyword line joins the domain run

  auto m = hostMeta("www.example.com");
  Callbacks callbacks;
  callbacks.names["www.example.com"] = "10.1.2.3";
  auto helper = callbacks.helper(m);
  std::vector<std::string> targets;
  for (std::size_t from = 0;;) {
    auto r = list.MatchFrom(from, m, helper);
    if (!r.matched()) break;
    targets.push_back(r.target);
    from = r.index + 1;
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"First", "Second", "Fourth", "Fifth", "Sixth", "Seventh", "Eighth",
                                               "Ninth", "Last"}));
  EXPECT_EQ(callbacks.resolves, 1);

  // A bare address never triggers resolution and skips the domain run at once.
  auto bare = ipMeta("192.0.2.1");
  Callbacks none;
  auto r = list.MatchFrom(0, bare, none.helper(bare));
  EXPECT_EQ(r.target, "Ninth");
  EXPECT_EQ(none.resolves, 0);
}

TEST(RuleList, ConcurrentMatchesCountEveryHit) {
  std::vector<std::shared_ptr<RuleWrapper>> wrappers;
  for (int i = 0; i < 200; ++i)
    wrappers.push_back(std::make_shared<RuleWrapper>(rule(fmt::format("DOMAIN-SUFFIX,site{}.example,T{}", i, i))));
  wrappers.push_back(std::make_shared<RuleWrapper>(rule("MATCH,Last")));
  RuleList list(std::vector<RulePtr>(wrappers.begin(), wrappers.end()));
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // 7 and 250 share no factor, so 2000 steps reach each of the 250 hosts eight times per
        // thread. Sites 200 to 249 have no suffix line: i=30, t=1 gives 211, which falls through
        // to MATCH.
        auto m = hostMeta(fmt::format("www.site{}.example", (i * 7 + t) % 250));
        RuleMatchHelper helper;
        auto r = list.MatchFrom(0, m, helper);
        if (!r.matched()) ADD_FAILURE();
      }
    });
  for (auto& thread : threads) thread.join();
  std::uint64_t hits = 0;
  for (const auto& w : wrappers) hits += w->HitCount();
  // Each lookup ends in exactly one hit, MATCH included, so updates lost between threads would
  // leave the sum below 8000.
  EXPECT_EQ(hits, std::uint64_t{kThreads * kPerThread});
  // Hosts past site199 miss all 200 suffix lines and hit MATCH.
  EXPECT_EQ(wrappers[0]->MissCount() + wrappers[0]->HitCount(), std::uint64_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace velmora::engine::rules
