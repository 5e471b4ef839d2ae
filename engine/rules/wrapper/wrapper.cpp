/*
 * Counts a rule's hits and misses from two sources: direct matches go to the wrapper's own
 * counters, while passes of an indexed list are read from a shared MissLedger at the rule's
 * position. The ledger knows nothing of disabling, so the wrapper notes the ledger's count when it
 * is switched off and subtracts what accrues until it is switched on again.
 */
#include "engine/rules/wrapper/wrapper.h"

namespace velmora::engine::rules {

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

MissLedger::MissLedger(std::size_t size)
    : starts_(size + 1), ends_(size + 1), blockStarts_(size / kBlock + 1), blockEnds_(size / kBlock + 1) {}

void MissLedger::RecordPass(std::size_t from, std::size_t to, const WalkClock& clock) {
  // An empty range counts for nothing. `to` may equal the list size, hence the one extra slot in
  // the arrays.
  if (from >= to || to >= starts_.size()) return;
  starts_[from].fetch_add(1, std::memory_order_relaxed);
  ends_[to].fetch_add(1, std::memory_order_relaxed);
  blockStarts_[from / kBlock].fetch_add(1, std::memory_order_relaxed);
  blockEnds_[to / kBlock].fetch_add(1, std::memory_order_relaxed);
  last_.store(clock.Now(), std::memory_order_relaxed);
}

// A pass over [2, 5) adds to starts_[2] and ends_[5], so position 4 gives 1 - 0 = 1 and position 5
// gives 1 - 1 = 0. For position 600, blocks 0 and 1 cover entries 0 to 511 and the rest are added
// singly.
std::uint64_t MissLedger::Passes(std::size_t position) const {
  if (position >= starts_.size()) position = starts_.size() - 1;
  std::uint64_t started = 0, ended = 0;
  std::size_t block = position / kBlock;
  for (std::size_t b = 0; b < block; ++b) {
    started += blockStarts_[b].load(std::memory_order_relaxed);
    ended += blockEnds_[b].load(std::memory_order_relaxed);
  }
  for (std::size_t i = block * kBlock; i <= position; ++i) {
    started += starts_[i].load(std::memory_order_relaxed);
    ended += ends_[i].load(std::memory_order_relaxed);
  }
  return started - ended;
}

std::pair<bool, std::string> RuleWrapper::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  WalkClock clock;
  return MatchAt(metadata, helper, clock);
}

std::pair<bool, std::string> RuleWrapper::MatchAt(Metadata& metadata, const RuleMatchHelper& helper,
                                                  const WalkClock& clock) const {
  if (Disabled()) return {false, {}};
  auto result = rule_->Match(metadata, helper);
  if (helper.Deferred) return {false, {}};  // the caller asks again once the answer is in
  if (result.first)
    RecordHit(clock);
  else
    RecordMiss(clock);
  return result;
}

void RuleWrapper::RecordHit(const WalkClock& clock) const {
  hits_.fetch_add(1, std::memory_order_relaxed);
  hitAt_.store(clock.Now(), std::memory_order_relaxed);
}

void RuleWrapper::RecordMiss(const WalkClock& clock) const {
  misses_.fetch_add(1, std::memory_order_relaxed);
  missAt_.store(clock.Now(), std::memory_order_relaxed);
}

// ledger_ and position_ are plain fields read without a lock, so attach before other threads use
// the rule.
void RuleWrapper::AttachLedger(std::shared_ptr<const MissLedger> ledger, std::size_t position) {
  ledger_ = std::move(ledger);
  position_ = position;
  excluded_ = 0;
  if (Disabled() && ledger_) disabledMark_ = ledger_->Passes(position_);
}

void RuleWrapper::SetDisabled(bool disabled) {
  bool was = disabled_.exchange(disabled);
  // Setting the same state again must not move the mark, or passes made while disabled would
  // count.
  if (!ledger_ || was == disabled) return;
  auto passes = ledger_->Passes(position_);
  if (disabled)
    disabledMark_.store(passes, std::memory_order_relaxed);
  else
    excluded_.fetch_add(passes - disabledMark_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Switched off at 10 ledger passes and on at 14, a rule has 4 excluded, so at 20 passes it reports
// its own misses plus 16. While it is off, the stretch since the mark is subtracted too.
std::uint64_t RuleWrapper::MissCount() const {
  auto count = misses_.load(std::memory_order_relaxed);
  if (!ledger_) return count;
  auto passes = ledger_->Passes(position_);
  auto excluded = excluded_.load(std::memory_order_relaxed);
  if (Disabled()) excluded += passes - disabledMark_.load(std::memory_order_relaxed);
  return count + passes - excluded;
}

std::chrono::system_clock::time_point RuleWrapper::HitAt() const {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(hitAt_.load(std::memory_order_relaxed)));
}

std::chrono::system_clock::time_point RuleWrapper::MissAt() const {
  auto at = missAt_.load(std::memory_order_relaxed);
  if (ledger_ && !Disabled()) at = std::max(at, ledger_->LastPassNanos());
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(at));
}

}  // namespace velmora::engine::rules
