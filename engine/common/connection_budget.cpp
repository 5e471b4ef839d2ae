/*
 * Counts open connections in one atomic and refuses at once when the count reaches the capacity.
 * take() raises the count and hands out a move-only slot, whose destruction or reassignment lowers
 * it, so a successful take is matched by one release. Refusals go to noteRefused(), which limits
 * the logging.
 */
#include "engine/common/connection_budget.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/log.h"

namespace velmora::engine {

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    // The share already held goes back first; overwriting owner_ alone would leave it counted for
    // good.
    if (owner_) owner_->release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  if (owner_) owner_->release();
}

ConnectionBudget& ConnectionBudget::Global() {
  static ConnectionBudget budget;
  return budget;
}

// A limit of 1024 leaves 768 after the quarter, 704 after the reserve, and so 352 connections.
std::size_t ConnectionBudget::capacityFor(std::uint64_t descriptors) {
  if (descriptors == 0) return kUnlimited;
  const std::uint64_t engine = descriptors - descriptors / 4;
  const std::uint64_t usable = engine > kReserved ? engine - kReserved : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>(usable / 2, kMinimum));
}

ConnectionSlot ConnectionBudget::take(std::string_view who) {
  const std::size_t cap = capacity();
  // A failed exchange reloads `used`, so the loop checks the capacity again before each new try.
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used >= cap) {
      noteRefused(who);
      return {};
    }
  } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
  return ConnectionSlot(this);
}

void ConnectionBudget::noteRefused(std::string_view who) {
  using Clock = std::chrono::steady_clock;
  constexpr std::int64_t kInterval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(10)).count();
  const std::uint64_t count = refused_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t last = lastLog_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kInterval) return;
  // Of several threads that read the same `last`, one wins and logs; the others' refusals stay
  // counted.
  if (!lastLog_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  refused_.store(0, std::memory_order_relaxed);
  log::warning(fmt::format("{}: {} connections open, the most the descriptor limit allows; refused {} new client{}",
                           who, capacity(), count, count == 1 ? "" : "s"));
}

}  // namespace velmora::engine
