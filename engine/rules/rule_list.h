// The rule list the tunnel walks. Real subscriptions carry thousands of DOMAIN-SUFFIX,
// DOMAIN and IP-CIDR lines; testing them one by one costs every connection a walk over all
// of them. Runs of such lines are therefore answered by an index (a hash of domain names, a
// prefix trie) that gives the first matching line at or after a position, and every other
// rule is tried in place, so the answer is always the one the plain walk in order gives.
//
// A run of domain lines may hold the other rules that read nothing but the host: keywords
// (answered by a keyword automaton), wildcards, regular expressions and site lists (tried in
// order up to the first indexed hit). A run of IP-CIDR lines may mix no-resolve lines with resolving ones: the
// host is resolved where the walk would reach the first (enabled) resolving line.
//
// The tunnel asks for the first match from position 0; when the matched rule's target
// cannot serve the connection (a Pass outbound, UDP unsupported) it asks again from the
// position after it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/component/trie/cidr_index.h"
#include "engine/component/trie/domain_index.h"
#include "engine/component/trie/keyword_index.h"
#include "engine/constant/rule.h"

namespace velmora::engine::rules {

class RuleWrapper;
class MissLedger;

struct RuleListMatch {
  enum class Status : std::uint8_t { NoMatch, Matched, Deferred };
  Status status = Status::NoMatch;
  // The rule that matched, or the one whose callback deferred: ask again from here once the
  // answer is in place.
  std::size_t index = 0;
  std::string target;

  bool matched() const { return status == Status::Matched; }
};

// The plain walk: each rule from `from` on, in order. Also what sub-rule lists use.
RuleListMatch LinearMatchFrom(const std::vector<RulePtr>& rules, std::size_t from, Metadata& metadata,
                              const RuleMatchHelper& helper);

class RuleList {
 public:
  // Runs shorter than minRun are walked in place. Wrapped rules in indexed runs report the
  // misses of this list from now on, so a wrapper belongs to one list.
  explicit RuleList(std::vector<RulePtr> rules, std::size_t minRun = kDefaultMinRun);
  ~RuleList();
  RuleList(const RuleList&) = delete;
  RuleList& operator=(const RuleList&) = delete;

  const std::vector<RulePtr>& Rules() const { return rules_; }
  std::size_t size() const { return rules_.size(); }

  // The first rule at or after `from` that matches, as LinearMatchFrom would find it, with
  // the same calls of the callbacks (the resolve callback at the point the walk would
  // first reach an address rule that resolves) and the same hit and miss counts.
  RuleListMatch MatchFrom(std::size_t from, Metadata& metadata, const RuleMatchHelper& helper) const;

  // Bytes held by the indexes.
  std::size_t IndexMemoryUsage() const;
  std::size_t IndexedRules() const;

  static constexpr std::size_t kDefaultMinRun = 4;

 private:
  enum class Kind : std::uint8_t { Domain, CidrDestination, CidrSource };
  struct Segment {
    std::uint32_t begin = 0, end = 0;
    Kind kind = Kind::Domain;
    std::unique_ptr<trie::DomainIndex> domains;
    std::unique_ptr<trie::CidrIndex> prefixes;
    std::unique_ptr<trie::KeywordIndex> keywords;                // DOMAIN-KEYWORD lines of a domain run
    std::vector<std::pair<std::uint32_t, const Rule*>> scanned;  // other host-only rules, tried in order
    std::vector<std::uint32_t> resolving;                        // positions of resolving IP-CIDR lines
  };

  std::optional<std::uint32_t> query(const Segment& segment, Metadata& metadata, std::uint32_t from) const;
  // query(), passing over disabled rules.
  std::optional<std::uint32_t> firstEnabled(const Segment& segment, Metadata& metadata, std::uint32_t from) const;
  bool disabled(std::size_t position) const;

  std::vector<RulePtr> rules_;
  std::vector<std::int32_t> segmentOf_;       // -1 where rules are tried in place
  std::vector<const RuleWrapper*> wrappers_;  // per position inside segments, when wrapped
  std::vector<Segment> segments_;
  std::shared_ptr<MissLedger> ledger_;
};

}  // namespace velmora::engine::rules
