#include "engine/tunnel/statistic/manager.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/tunnel/statistic/tracker.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

namespace velmora::engine::statistic {

struct Manager::TickerState {
  std::mutex mu;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

Manager::Manager(int pid) : pid_(pid) {}

// The ticker thread uses this object, so it has to be joined before the members go away.
Manager::~Manager() { StopTicker(); }

void Manager::Join(std::shared_ptr<Tracker> tracker) {
  std::lock_guard lock(mu_);
  // Copied first, because the tracker is moved from in the next statement. A second tracker with
  // the same ID replaces the earlier one.
  const std::string id = tracker->ID();
  connections_.insert_or_assign(id, std::move(tracker));
}

void Manager::Leave(const Tracker& tracker) {
  std::lock_guard lock(mu_);
  connections_.erase(tracker.ID());
}

std::shared_ptr<Tracker> Manager::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

void Manager::Range(const std::function<bool(const std::shared_ptr<Tracker>&)>& visit) const {
  // Visits a copy made under the lock, so the callback may itself call Join, Leave or Get without
  // deadlocking. The shared pointers keep a tracker alive even if it leaves meanwhile.
  std::vector<std::shared_ptr<Tracker>> live;
  {
    std::lock_guard lock(mu_);
    live.reserve(connections_.size());
    for (const auto& [id, tracker] : connections_) live.push_back(tracker);
  }
  for (const auto& tracker : live) {
    if (!visit(tracker)) break;
  }
}

std::size_t Manager::Count() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::uint64_t Manager::Memory() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid_));
  if (process != nullptr) {
    if (GetProcessMemoryInfo(process, &counters, sizeof(counters))) {
      memory_.store(counters.WorkingSetSize, std::memory_order_relaxed);
    }
    CloseHandle(process);
  }
#else
  std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (statm >> size >> resident) {
    // The second field of statm counts pages: 5000 pages of 4096 bytes are 20480000 bytes. If
    // reading fails, the last known value is kept and returned.
    memory_.store(resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)), std::memory_order_relaxed);
  }
#endif
  return memory_.load(std::memory_order_relaxed);
}

std::string Manager::Snapshot() const {
  nlohmann::json connections = nlohmann::json::array();
  Range([&](const std::shared_ptr<Tracker>& tracker) {
    connections.push_back(tracker->Info());
    return true;
  });
  const auto [up, down] = Total();
  nlohmann::json out = {
      {"downloadTotal", down},
      {"uploadTotal", up},
      {"connections", std::move(connections)},
      {"memory", memory_.load(std::memory_order_relaxed)},
  };
  return out.dump();
}

void Manager::ResetStatistic() {
  uploadTemp_.store(0, std::memory_order_relaxed);
  uploadBlip_.store(0, std::memory_order_relaxed);
  uploadTotal_.store(0, std::memory_order_relaxed);
  downloadTemp_.store(0, std::memory_order_relaxed);
  downloadBlip_.store(0, std::memory_order_relaxed);
  downloadTotal_.store(0, std::memory_order_relaxed);
}

void Manager::Tick() {
  // The exchange reads and clears in one step, so bytes added at that moment count for this second
  // or the next and are not lost.
  uploadBlip_.store(uploadTemp_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  downloadBlip_.store(downloadTemp_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

void Manager::StartTicker() {
  StopTicker();
  auto state = std::make_shared<TickerState>();
  TickerState* shared = state.get();
  state->thread = std::thread([this, shared] {
    using Clock = std::chrono::steady_clock;
    // Ticks keep to a fixed one-second grid so a slow tick never shifts the next one; a
    // thread held off for longer than a second picks the grid up again from now instead
    // of ticking the missed seconds back to back.
    auto next = Clock::now();
    std::unique_lock lock(shared->mu);
    for (;;) {
      next += std::chrono::seconds(1);
      if (shared->wake.wait_until(lock, next, [shared] { return shared->stop; })) return;
      Tick();
      if (const auto now = Clock::now(); now - next > std::chrono::seconds(1)) next = now;
    }
  });
  ticker_ = std::move(state);
}

void Manager::StopTicker() {
  if (!ticker_) return;
  {
    // Setting the flag under the mutex keeps the wake-up from slipping between the thread's check
    // and its wait. The thread holds this mutex while ticking, so a running tick finishes first.
    std::lock_guard lock(ticker_->mu);
    ticker_->stop = true;
  }
  ticker_->wake.notify_all();
  // The thread holds a bare pointer to the state, so the join must come before the reset. Calling
  // this from the ticker thread would make it join itself.
  ticker_->thread.join();
  ticker_.reset();
}

Manager& DefaultManager() {
#ifdef _WIN32
  static Manager manager(static_cast<int>(GetCurrentProcessId()));
#else
  static Manager manager(static_cast<int>(getpid()));
#endif
  return manager;
}

}  // namespace velmora::engine::statistic
