#include "engine/rules/rule_list.h"

#include <optional>

#include "engine/rules/common/domain.h"
#include "engine/rules/common/ip.h"
#include "engine/rules/wrapper/wrapper.h"

namespace velmora::engine::rules {

namespace {

enum class Class : std::uint8_t { None, Domain, CidrResolve, CidrNoResolve, CidrSource };

const Rule* unwrap(const RulePtr& rule) {
  if (const auto* wrapper = dynamic_cast<const RuleWrapper*>(rule.get())) return wrapper->Unwrapped().get();
  return rule.get();
}

Class classify(const RulePtr& rule) {
  const Rule* inner = unwrap(rule);
  if (const auto* domain = dynamic_cast<const DomainRule*>(inner)) {
    auto type = domain->RuleType();
    return type == engine::RuleType::Domain || type == engine::RuleType::DomainSuffix ? Class::Domain : Class::None;
  }
  if (const auto* cidr = dynamic_cast<const IPCIDRRule*>(inner)) {
    if (cidr->Source()) return Class::CidrSource;
    return cidr->NoResolve() ? Class::CidrNoResolve : Class::CidrResolve;
  }
  return Class::None;
}

}  // namespace

RuleListMatch LinearMatchFrom(const std::vector<RulePtr>& rules, std::size_t from, Metadata& metadata,
                              const RuleMatchHelper& helper) {
  helper.Deferred = false;
  for (std::size_t i = from; i < rules.size(); ++i) {
    auto [matched, target] = rules[i]->Match(metadata, helper);
    if (helper.Deferred) return {RuleListMatch::Status::Deferred, i, {}};
    if (matched) return {RuleListMatch::Status::Matched, i, std::move(target)};
  }
  return {};
}

RuleList::RuleList(std::vector<RulePtr> rules, std::size_t minRun)
    : rules_(std::move(rules)), segmentOf_(rules_.size(), -1) {
  if (minRun == 0) minRun = 1;
  std::vector<Class> classes(rules_.size());
  for (std::size_t i = 0; i < rules_.size(); ++i) classes[i] = classify(rules_[i]);

  bool anyWrapped = false;
  std::size_t i = 0;
  while (i < rules_.size()) {
    if (classes[i] == Class::None) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < rules_.size() && classes[end] == classes[i]) ++end;
    if (end - i < minRun) {
      i = end;
      continue;
    }
    Segment segment;
    segment.begin = static_cast<std::uint32_t>(i);
    segment.end = static_cast<std::uint32_t>(end);
    switch (classes[i]) {
      case Class::Domain: segment.kind = Kind::Domain; break;
      case Class::CidrResolve: segment.kind = Kind::CidrResolve; break;
      case Class::CidrNoResolve: segment.kind = Kind::CidrNoResolve; break;
      default: segment.kind = Kind::CidrSource; break;
    }
    if (segment.kind == Kind::Domain) segment.domains = std::make_unique<trie::DomainIndex>();
    else segment.prefixes = std::make_unique<trie::CidrIndex>();
    for (std::size_t p = i; p < end; ++p) {
      const Rule* inner = unwrap(rules_[p]);
      auto position = static_cast<std::uint32_t>(p);
      if (segment.domains) {
        const auto* domain = static_cast<const DomainRule*>(inner);
        segment.domains->Add(domain->Domain(),
                             domain->RuleType() == engine::RuleType::Domain ? trie::DomainIndex::Kind::Exact
                                                                             : trie::DomainIndex::Kind::Suffix,
                             position);
      } else {
        segment.prefixes->Add(static_cast<const IPCIDRRule*>(inner)->Prefix(), position);
      }
      segmentOf_[p] = static_cast<std::int32_t>(segments_.size());
      anyWrapped = anyWrapped || dynamic_cast<const RuleWrapper*>(rules_[p].get()) != nullptr;
    }
    if (segment.domains) segment.domains->Build();
    else segment.prefixes->Build();
    segments_.push_back(std::move(segment));
    i = end;
  }

  if (anyWrapped) {
    wrappers_.assign(rules_.size(), nullptr);
    ledger_ = std::make_shared<MissLedger>(rules_.size());
    for (std::size_t p = 0; p < rules_.size(); ++p) {
      if (segmentOf_[p] < 0) continue;
      if (auto* wrapper = dynamic_cast<RuleWrapper*>(rules_[p].get())) {
        wrappers_[p] = wrapper;
        wrapper->AttachLedger(ledger_, p);
      }
    }
  }
}

RuleList::~RuleList() = default;

std::optional<std::uint32_t> RuleList::query(const Segment& segment, Metadata& metadata, std::uint32_t from) const {
  switch (segment.kind) {
    case Kind::Domain:
      return segment.domains->FirstAtOrAfter(metadata.RuleHost(), from);
    case Kind::CidrResolve:
    case Kind::CidrNoResolve:
      if (!isValidIP(metadata.DstIP)) return std::nullopt;
      return segment.prefixes->FirstAtOrAfter(metadata.DstIP, from);
    case Kind::CidrSource:
      if (!isValidIP(metadata.SrcIP)) return std::nullopt;
      return segment.prefixes->FirstAtOrAfter(metadata.SrcIP, from);
  }
  return std::nullopt;
}

RuleListMatch RuleList::MatchFrom(std::size_t from, Metadata& metadata, const RuleMatchHelper& helper) const {
  helper.Deferred = false;
  std::size_t i = from;
  while (i < rules_.size()) {
    auto seg = segmentOf_[i];
    if (seg < 0) {
      auto [matched, target] = rules_[i]->Match(metadata, helper);
      if (helper.Deferred) return {RuleListMatch::Status::Deferred, i, {}};
      if (matched) return {RuleListMatch::Status::Matched, i, std::move(target)};
      ++i;
      continue;
    }
    const Segment& segment = segments_[seg];
    if (segment.kind == Kind::CidrResolve && helper.Resolve) {
      // The first address rule the walk reaches resolves the host; so does this run.
      helper.Resolve();
      if (helper.Deferred) return {RuleListMatch::Status::Deferred, i, {}};
    }
    auto position = static_cast<std::uint32_t>(i);
    auto hit = query(segment, metadata, position);
    while (hit && !wrappers_.empty() && wrappers_[*hit] && wrappers_[*hit]->Disabled())
      hit = query(segment, metadata, *hit + 1);
    if (hit) {
      if (ledger_) ledger_->RecordPass(i, *hit, nowNanos());
      if (!wrappers_.empty() && wrappers_[*hit]) wrappers_[*hit]->RecordHit();
      return {RuleListMatch::Status::Matched, *hit, rules_[*hit]->Adapter()};
    }
    if (ledger_) ledger_->RecordPass(i, segment.end, nowNanos());
    i = segment.end;
  }
  return {};
}

std::size_t RuleList::IndexMemoryUsage() const {
  std::size_t bytes = segmentOf_.capacity() * sizeof(std::int32_t) + wrappers_.capacity() * sizeof(void*) +
                      segments_.capacity() * sizeof(Segment);
  if (ledger_) bytes += 2 * (rules_.size() + 1) * sizeof(std::uint64_t);
  for (const auto& s : segments_)
    bytes += s.domains ? s.domains->MemoryUsage() : s.prefixes->MemoryUsage();
  return bytes;
}

std::size_t RuleList::IndexedRules() const {
  std::size_t count = 0;
  for (const auto& s : segments_) count += s.end - s.begin;
  return count;
}

}  // namespace velmora::engine::rules
