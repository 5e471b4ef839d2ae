// Process-wide traffic accounting: global byte counters, their per-second rate, and the
// registry of live tracked connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::engine::statistic {

class Tracker;

class Manager {
 public:
  explicit Manager(int pid);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Join(std::shared_ptr<Tracker> tracker);
  void Leave(const Tracker& tracker);
  std::shared_ptr<Tracker> Get(const std::string& id) const;
  // Visits a copy of the live set, so a visitor may take its time; it must still not
  // close trackers (collect first, close after).
  void Range(const std::function<bool(const std::shared_ptr<Tracker>&)>& visit) const;
  std::size_t Count() const;

  void PushUploaded(std::int64_t n) {
    uploadTemp_.fetch_add(n, std::memory_order_relaxed);
    uploadTotal_.fetch_add(n, std::memory_order_relaxed);
  }
  void PushDownloaded(std::int64_t n) {
    downloadTemp_.fetch_add(n, std::memory_order_relaxed);
    downloadTotal_.fetch_add(n, std::memory_order_relaxed);
  }

  // (upload, download) during the last whole second.
  std::pair<std::int64_t, std::int64_t> Now() const {
    return {uploadBlip_.load(std::memory_order_relaxed), downloadBlip_.load(std::memory_order_relaxed)};
  }
  // (upload, download) since start or the last reset.
  std::pair<std::int64_t, std::int64_t> Total() const {
    return {uploadTotal_.load(std::memory_order_relaxed), downloadTotal_.load(std::memory_order_relaxed)};
  }
  // Reads the resident size of the process; keeps the last figure when that fails.
  std::uint64_t Memory();
  // {"downloadTotal","uploadTotal","connections":[...],"memory"} with the stored memory figure.
  std::string Snapshot() const;
  void ResetStatistic();

  // One tick: the temporary counters become the per-second figures.
  void Tick();
  // Ticks once a second, on a one-second grid, until StopTicker() or destruction. The
  // ticker is a thread of its own that sleeps between ticks: a tick then wakes that one
  // thread only, never the engine's I/O threads (a timer on their context would wake one
  // to run the reactor and hand the reactor on to another each second). One ticker at a
  // time; start and stop from one thread.
  void StartTicker();
  void StopTicker();

 private:
  struct TickerState;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Tracker>> connections_;

  std::atomic<std::int64_t> uploadTemp_{0};
  std::atomic<std::int64_t> downloadTemp_{0};
  std::atomic<std::int64_t> uploadBlip_{0};
  std::atomic<std::int64_t> downloadBlip_{0};
  std::atomic<std::int64_t> uploadTotal_{0};
  std::atomic<std::int64_t> downloadTotal_{0};

  int pid_;
  std::atomic<std::uint64_t> memory_{0};
  std::shared_ptr<TickerState> ticker_;
};

// The engine's one manager, created on first use with this process's id.
Manager& DefaultManager();

}  // namespace velmora::engine::statistic
