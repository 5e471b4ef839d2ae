// How many client connections the engine's listeners (the mixed port, TUN's TCP, the DNS
// server's TCP) hold at once, out of the process's descriptors. Each proxied connection
// needs two descriptors, its client's and its server's, and the control API may take a
// quarter of the limit; past the budget a new client is refused at once (closed, or reset
// in TUN) instead of taking the descriptors every other connection needs to dial out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace velmora::engine {

class ConnectionBudget;

// One client connection's share; given back when destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ~ConnectionSlot();
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend class ConnectionBudget;
  explicit ConnectionSlot(ConnectionBudget* owner) : owner_(owner) {}
  ConnectionBudget* owner_ = nullptr;
};

class ConnectionBudget {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  // Descriptors kept for everything that is not a connection: files, the log, resolvers.
  static constexpr std::uint64_t kReserved = 64;
  static constexpr std::size_t kMinimum = 64;

  // The process's budget; unlimited until the daemon sets the descriptor limit.
  static ConnectionBudget& Global();

  // Client connections for a limit of `descriptors` (0: unknown, unlimited).
  static std::size_t capacityFor(std::uint64_t descriptors);
  void setDescriptorLimit(std::uint64_t descriptors) { setCapacity(capacityFor(descriptors)); }
  void setCapacity(std::size_t capacity) { capacity_.store(capacity, std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  std::size_t inUse() const { return used_.load(std::memory_order_relaxed); }

  // A slot, or an empty one when the budget is spent; `who` names the listener in the
  // warning a refusal logs (the first of a run, then a count every ten seconds).
  ConnectionSlot take(std::string_view who);

 private:
  friend class ConnectionSlot;
  void release() { used_.fetch_sub(1, std::memory_order_relaxed); }
  void noteRefused(std::string_view who);

  std::atomic<std::size_t> capacity_{kUnlimited};
  std::atomic<std::size_t> used_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::int64_t> lastLog_{0};
};

}  // namespace velmora::engine
