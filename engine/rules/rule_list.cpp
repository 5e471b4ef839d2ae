/*
 * Finds the first matching rule at or after a position, using indexes for long runs of domain or
 * address rules. The constructor sorts rules into classes, joins neighbours of one family into
 * segments and builds the indexes of each segment once. MatchFrom then goes through the list,
 * trying rules outside segments in place and asking a segment for its first enabled hit. Positions
 * in the original list are the common key of indexes, segments, wrappers and the miss ledger, so
 * the rules must not be reordered after construction.
 */
#include "engine/rules/rule_list.h"

#include <algorithm>
#include <optional>

#include "engine/rules/common/domain.h"
#include "engine/rules/common/ip.h"
#include "engine/rules/wrapper/wrapper.h"

namespace velmora::engine::rules {

namespace {

enum class Class : std::uint8_t { None, DomainIndexed, DomainKeyword, DomainScanned, CidrDestination, CidrSource };

// The classes below are told apart by dynamic type, which a wrapper would hide. The pointer is
// borrowed from the rule.
const Rule* unwrap(const RulePtr& rule) {
  if (const auto* wrapper = dynamic_cast<const RuleWrapper*>(rule.get())) return wrapper->Unwrapped().get();
  return rule.get();
}

// None ends a run, since such a rule must be tried at its own place. DomainRule types without an
// index of their own are scanned.
Class classify(const RulePtr& rule) {
  const Rule* inner = unwrap(rule);
  if (const auto* domain = dynamic_cast<const DomainRule*>(inner)) {
    auto type = domain->RuleType();
    if (type == engine::RuleType::Domain || type == engine::RuleType::DomainSuffix) return Class::DomainIndexed;
    return type == engine::RuleType::DomainKeyword ? Class::DomainKeyword : Class::DomainScanned;
  }
  if (dynamic_cast<const DomainRegexRule*>(inner) || dynamic_cast<const GeoSiteRule*>(inner))
    return Class::DomainScanned;
  if (const auto* cidr = dynamic_cast<const IPCIDRRule*>(inner))
    return cidr->Source() ? Class::CidrSource : Class::CidrDestination;
  return Class::None;
}

// Which classes share a run.
int family(Class c) {
  switch (c) {
    case Class::DomainIndexed:
    case Class::DomainKeyword:
    case Class::DomainScanned: return 1;
    case Class::CidrDestination: return 2;
    case Class::CidrSource: return 3;
    default: return 0;
  }
}

// The cast is unchecked: call it only for rules classified as CidrDestination or CidrSource.
bool isResolving(const Rule* rule) {
  const auto* cidr = static_cast<const IPCIDRRule*>(rule);
  return !cidr->NoResolve();
}

}  // namespace

RuleListMatch LinearMatchFrom(const std::vector<RulePtr>& rules, std::size_t from, Metadata& metadata,
                              const RuleMatchHelper& helper) {
  helper.Deferred = false;
  for (std::size_t i = from; i < rules.size(); ++i) {
    auto [matched, target] = rules[i]->Match(metadata, helper);
    // Checked before matched, because a rule that waits for an answer may report no match
    // meanwhile.
    if (helper.Deferred) return {RuleListMatch::Status::Deferred, i, {}};
    if (matched) return {RuleListMatch::Status::Matched, i, std::move(target)};
  }
  return {};
}

// The initializers read rules_.size() after the move, so rules_ must stay declared before
// segmentOf_ and wrappers_.
RuleList::RuleList(std::vector<RulePtr> rules, std::size_t minRun)
    : rules_(std::move(rules)), segmentOf_(rules_.size(), -1), wrappers_(rules_.size(), nullptr) {
  // With 0, a run made up of scanned rules alone would pass the test below and get a segment with
  // empty indexes.
  if (minRun == 0) minRun = 1;
  std::vector<Class> classes(rules_.size());
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    classes[i] = classify(rules_[i]);
    wrappers_[i] = dynamic_cast<const RuleWrapper*>(rules_[i].get());
  }

  bool anyWrapped = false;
  std::size_t i = 0;
  while (i < rules_.size()) {
    int kind = family(classes[i]);
    if (kind == 0) {
      ++i;
      continue;
    }
    std::size_t end = i, indexed = 0;
    for (; end < rules_.size() && family(classes[end]) == kind; ++end)
      if (classes[end] != Class::DomainScanned) ++indexed;  // keywords count: they are indexed too
    // Scanned rules gain nothing from an index and do not count. With minRun 4, three DOMAIN lines
    // and a regex are walked in place, while four DOMAIN lines and a regex become one segment of
    // five.
    if (indexed < minRun) {
      i = end;
      continue;
    }
    Segment segment;
    segment.begin = static_cast<std::uint32_t>(i);
    segment.end = static_cast<std::uint32_t>(end);
    segment.kind = kind == 1 ? Kind::Domain : kind == 2 ? Kind::CidrDestination : Kind::CidrSource;
    if (segment.kind == Kind::Domain) {
      segment.domains = std::make_unique<trie::DomainIndex>();
      segment.keywords = std::make_unique<trie::KeywordIndex>();
    } else {
      segment.prefixes = std::make_unique<trie::CidrIndex>();
    }
    // Ascending order here leaves scanned and resolving sorted, which the binary searches in
    // query() and MatchFrom() rely on.
    for (std::size_t p = i; p < end; ++p) {
      const Rule* inner = unwrap(rules_[p]);
      auto position = static_cast<std::uint32_t>(p);
      if (classes[p] == Class::DomainScanned) {
        segment.scanned.emplace_back(position, inner);
      } else if (classes[p] == Class::DomainKeyword) {
        segment.keywords->Add(static_cast<const DomainRule*>(inner)->Domain(), position);
      } else if (segment.domains) {
        const auto* domain = static_cast<const DomainRule*>(inner);
        segment.domains->Add(domain->Domain(),
                             domain->RuleType() == engine::RuleType::Domain ? trie::DomainIndex::Kind::Exact
                                                                            : trie::DomainIndex::Kind::Suffix,
                             position);
      } else {
        segment.prefixes->Add(static_cast<const IPCIDRRule*>(inner)->Prefix(), position);
        if (segment.kind == Kind::CidrDestination && isResolving(inner)) segment.resolving.push_back(position);
      }
      // The segment is pushed after this loop, so the current size is the index it will get.
      segmentOf_[p] = static_cast<std::int32_t>(segments_.size());
      anyWrapped = anyWrapped || wrappers_[p] != nullptr;
    }
    if (segment.domains) {
      segment.domains->Build();
      segment.keywords->Build();
    } else {
      segment.prefixes->Build();
    }
    segment.scanned.shrink_to_fit();
    segment.resolving.shrink_to_fit();
    segments_.push_back(std::move(segment));
    i = end;
  }

  if (anyWrapped) {
    // Sized for the whole list, so that list positions can be used in it directly. It is made only
    // when a wrapped rule sits in a segment, so the matching code has to test it for null.
    ledger_ = std::make_shared<MissLedger>(rules_.size());
    for (std::size_t p = 0; p < rules_.size(); ++p)
      if (segmentOf_[p] >= 0)
        if (auto* wrapper = dynamic_cast<RuleWrapper*>(rules_[p].get())) wrapper->AttachLedger(ledger_, p);
  }
}

RuleList::~RuleList() = default;

bool RuleList::disabled(std::size_t position) const { return wrappers_[position] && wrappers_[position]->Disabled(); }

// The lowest matching position at or after from, disabled rules included. Address segments give
// nothing while the address is not valid, as before a host is resolved.
std::optional<std::uint32_t> RuleList::query(const Segment& segment, Metadata& metadata, std::uint32_t from) const {
  switch (segment.kind) {
    case Kind::Domain: {
      const std::string& host = metadata.RuleHost();
      auto best = segment.domains->FirstAtOrAfter(host, from);
      // A hit at from itself cannot be beaten, so the keyword search is skipped then. With from
      // 10, a suffix hit at 14 and a keyword hit at 12, best becomes 12; a scanned rule at 11 is
      // still tried, one at 13 is not.
      if (!segment.keywords->empty() && (!best || *best > from))
        if (auto keyword = segment.keywords->FirstAtOrAfter(host, from); keyword && (!best || *keyword < *best))
          best = keyword;
      auto it = std::lower_bound(segment.scanned.begin(), segment.scanned.end(), from,
                                 [](const auto& entry, std::uint32_t p) { return entry.first < p; });
      // These rules read only the host and ask for nothing.
      const RuleMatchHelper noCallbacks;
      for (; it != segment.scanned.end() && (!best || it->first < *best); ++it)
        if (it->second->Match(metadata, noCallbacks).first) return it->first;
      return best;
    }
    case Kind::CidrDestination:
      if (!isValidIP(metadata.DstIP)) return std::nullopt;
      return segment.prefixes->FirstAtOrAfter(metadata.DstIP, from);
    case Kind::CidrSource:
      if (!isValidIP(metadata.SrcIP)) return std::nullopt;
      return segment.prefixes->FirstAtOrAfter(metadata.SrcIP, from);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> RuleList::firstEnabled(const Segment& segment, Metadata& metadata,
                                                    std::uint32_t from) const {
  // A disabled hit may hide a later enabled one, so the search goes on behind it: hit 5 disabled,
  // ask again from 6.
  auto hit = query(segment, metadata, from);
  while (hit && disabled(*hit)) hit = query(segment, metadata, *hit + 1);
  return hit;
}

RuleListMatch RuleList::MatchFrom(std::size_t from, Metadata& metadata, const RuleMatchHelper& helper) const {
  helper.Deferred = false;
  WalkClock clock;
  std::size_t i = from;
  while (i < rules_.size()) {
    auto seg = segmentOf_[i];
    if (seg < 0) {
      auto [matched, target] =
          wrappers_[i] ? wrappers_[i]->MatchAt(metadata, helper, clock) : rules_[i]->Match(metadata, helper);
      if (helper.Deferred) return {RuleListMatch::Status::Deferred, i, {}};
      if (matched) return {RuleListMatch::Status::Matched, i, std::move(target)};
      ++i;
      continue;
    }
    const Segment& segment = segments_[seg];
    // May lie inside the segment, when the caller goes on after an earlier match or a deferral.
    auto position = static_cast<std::uint32_t>(i);
    auto hit = firstEnabled(segment, metadata, position);

    if (segment.kind == Kind::CidrDestination && helper.Resolve) {
      // The walk resolves at the first enabled resolving line it reaches; the lines before
      // it see the address as it is.
      auto r = std::lower_bound(segment.resolving.begin(), segment.resolving.end(), position);
      while (r != segment.resolving.end() && disabled(*r)) ++r;
      if (r != segment.resolving.end() && (!hit || *hit >= *r)) {
        helper.Resolve();
        if (helper.Deferred) {
          // The lines before the resolving one were passed, as the walk would have.
          if (ledger_) ledger_->RecordPass(i, *r, clock);
          return {RuleListMatch::Status::Deferred, *r, {}};
        }
        // Asked from the resolving line, not from position: the lines before it were passed with
        // the old address and must not match the new one.
        hit = firstEnabled(segment, metadata, *r);
      }
    }

    if (hit) {
      // Indexed rules are not called one by one, so the passed lines are recorded as a range that
      // stops before the hit.
      if (ledger_) ledger_->RecordPass(i, *hit, clock);
      if (wrappers_[*hit]) wrappers_[*hit]->RecordHit(clock);
      return {RuleListMatch::Status::Matched, *hit, rules_[*hit]->Adapter()};
    }
    if (ledger_) ledger_->RecordPass(i, segment.end, clock);
    i = segment.end;
  }
  return {};
}

std::size_t RuleList::IndexMemoryUsage() const {
  std::size_t bytes = segmentOf_.capacity() * sizeof(std::int32_t) + wrappers_.capacity() * sizeof(void*) +
                      segments_.capacity() * sizeof(Segment);
  // An estimate of two 64-bit values per rule and one extra pair: 1000 rules give 2 * 1001 * 8 =
  // 16016 bytes.
  if (ledger_) bytes += 2 * (rules_.size() + 1) * sizeof(std::uint64_t);
  for (const auto& s : segments_) {
    // A domain segment has both domain indexes and an address segment only prefixes, so testing
    // domains is enough.
    bytes += s.domains ? s.domains->MemoryUsage() + s.keywords->MemoryUsage() : s.prefixes->MemoryUsage();
    bytes += s.scanned.capacity() * sizeof(s.scanned[0]) + s.resolving.capacity() * sizeof(std::uint32_t);
  }
  return bytes;
}

std::size_t RuleList::IndexedRules() const {
  std::size_t count = 0;
  // Counts whole runs, scanned rules included.
  for (const auto& s : segments_) count += s.end - s.begin;
  return count;
}

}  // namespace velmora::engine::rules
