// RuleWrapper: every rule of the top-level list, with a switch to disable it and counters
// of hits and misses. Many connections match at once, so the counters are relaxed atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/constant/rule.h"

namespace velmora::engine::rules {

std::int64_t nowNanos();

// One reading of the clock per rule walk: a reading is a noticeable part of an indexed
// match, and the rules one walk passes are passed at the same moment anyway.
class WalkClock {
 public:
  std::int64_t Now() const {
    if (now_ == 0) now_ = nowNanos();
    return now_;
  }

 private:
  mutable std::int64_t now_ = 0;
};

// Passes of indexed rule-list queries over rules they did not stop at, kept as two
// difference arrays so that a query costs two increments however many rules it skips.
// A rule's count is the prefix sum at its position, computed when asked for; per-block
// totals keep that to a few hundred additions even for the longest lists.
class MissLedger {
 public:
  explicit MissLedger(std::size_t size);
  // A query covered positions [from, to) without a hit there.
  void RecordPass(std::size_t from, std::size_t to, const WalkClock& clock);
  std::uint64_t Passes(std::size_t position) const;
  std::int64_t LastPassNanos() const { return last_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kBlock = 256;
  std::vector<std::atomic<std::uint64_t>> starts_, ends_;
  std::vector<std::atomic<std::uint64_t>> blockStarts_, blockEnds_;
  std::atomic<std::int64_t> last_{0};
};

class RuleWrapper final : public Rule {
 public:
  explicit RuleWrapper(RulePtr rule) : rule_(std::move(rule)) {}

  engine::RuleType RuleType() const override { return rule_->RuleType(); }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  // Match with the walk's clock.
  std::pair<bool, std::string> MatchAt(Metadata& metadata, const RuleMatchHelper& helper, const WalkClock& clock) const;
  const std::string& Adapter() const override { return rule_->Adapter(); }
  const std::string& Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }

  const RulePtr& Unwrapped() const { return rule_; }

  bool Disabled() const { return disabled_.load(std::memory_order_relaxed); }
  void SetDisabled(bool disabled);

  std::uint64_t HitCount() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t MissCount() const;
  // Zero when never. For a rule inside an indexed run the miss time is approximate: that of
  // the latest walk that passed over any indexed run of its list (exact times would cost
  // every walk a store per rule passed).
  std::chrono::system_clock::time_point HitAt() const;
  std::chrono::system_clock::time_point MissAt() const;

  // Used by the indexed rule list, which decides without calling Match.
  void RecordHit(const WalkClock& clock) const;
  void RecordMiss(const WalkClock& clock) const;
  // Misses of passes recorded by an indexed list at `position`. While the rule is disabled
  // the passes over it are not counted.
  void AttachLedger(std::shared_ptr<const MissLedger> ledger, std::size_t position);

 private:
  RulePtr rule_;
  std::atomic<bool> disabled_{false};
  mutable std::atomic<std::uint64_t> hits_{0}, misses_{0};
  mutable std::atomic<std::int64_t> hitAt_{0}, missAt_{0};
  std::shared_ptr<const MissLedger> ledger_;
  std::size_t position_ = 0;
  std::atomic<std::uint64_t> excluded_{0};      // ledger passes while disabled
  std::atomic<std::uint64_t> disabledMark_{0};  // ledger passes when last disabled
};

}  // namespace velmora::engine::rules
