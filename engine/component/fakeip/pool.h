// The fake-IP pool: every queried name gets an address from a private prefix, and the
// address maps back to the name when a connection to it arrives. Addresses are handed out
// in increasing order; once the prefix is used up they are reused oldest-first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"

namespace velmora::engine::fakeip {

namespace asio = boost::asio;

// A fixed-size least-recently-used map. Not synchronised: the pool's lock covers it.
template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The value, refreshed as most recently used.
  std::optional<V> Get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  bool Exist(const K& key) const { return index_.contains(key); }
  void Set(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (index_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  void Delete(const K& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }
  void Clear() {
    index_.clear();
    order_.clear();
  }
  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Oldest first.
  template <class F>
  void ForEach(F&& f) const {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) f(it->first, it->second);
  }

 private:
  std::size_t capacity_;
  std::list<std::pair<K, V>> order_;  // most recent first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash> index_;
};

struct AddressHash {
  std::size_t operator()(const asio::ip::address& address) const noexcept;
};

// Where the two relations of a pool live. Callers hold the pool's lock.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::optional<asio::ip::address> GetByHost(const std::string& host) = 0;
  virtual void PutByHost(const std::string& host, const asio::ip::address& ip) = 0;
  virtual std::optional<std::string> GetByIP(const asio::ip::address& ip) = 0;
  virtual void PutByIP(const asio::ip::address& ip, const std::string& host) = 0;
  // Both directions of the address's relation.
  virtual void DelByIP(const asio::ip::address& ip) = 0;
  virtual bool Exist(const asio::ip::address& ip) = 0;
  // Copies every relation into `other`.
  virtual void CloneTo(Store& other) = 0;
  virtual Result<> FlushFakeIP() = 0;
  // Pool state; only a persistent store keeps it.
  virtual bool Persistent() const { return false; }
  virtual void StoreState(const asio::ip::address& /*offset*/, bool /*cycle*/) {}
  // The state saved by StoreState: the offset when one was saved, and the cycle flag.
  struct SavedState {
    std::optional<asio::ip::address> offset;
    bool cycle = false;
  };
  virtual SavedState LoadState() { return {}; }
};

inline constexpr std::size_t kMemoryStoreSize = 1000;

// Two LRU caches, host → address and address → host.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(std::size_t size = kMemoryStoreSize) : byHost_(size), byIP_(size) {}
  std::optional<asio::ip::address> GetByHost(const std::string& host) override;
  void PutByHost(const std::string& host, const asio::ip::address& ip) override;
  std::optional<std::string> GetByIP(const asio::ip::address& ip) override;
  void PutByIP(const asio::ip::address& ip, const std::string& host) override;
  void DelByIP(const asio::ip::address& ip) override;
  bool Exist(const asio::ip::address& ip) override;
  void CloneTo(Store& other) override;
  Result<> FlushFakeIP() override;

 private:
  LruCache<std::string, asio::ip::address> byHost_;
  LruCache<asio::ip::address, std::string, AddressHash> byIP_;
};

// An address prefix ("198.18.0.1/16"); the base keeps the host bits as written.
struct Network {
  asio::ip::address base;
  int bits = 0;
  static Result<Network> Parse(std::string_view text);
  bool Contains(const asio::ip::address& ip) const;
  // "198.18.0.0/16": the network address and the length.
  std::string ToString() const;
};

struct PoolOptions {
  Network ipNet;
  std::size_t size = kMemoryStoreSize;  // memory store capacity
  // A persistent store in place of the memory one; null keeps everything in memory.
  std::shared_ptr<Store> persistent;
};

class Pool {
 public:
  // Fails with "ipnet don't have valid ip" when the prefix leaves nothing to hand out.
  static Result<std::shared_ptr<Pool>> New(const PoolOptions& options);

  // The host's address, allocating the next one when it has none.
  asio::ip::address Lookup(std::string_view host);
  std::optional<std::string> LookBack(const asio::ip::address& ip);
  bool Exist(const asio::ip::address& ip);

  const asio::ip::address& Gateway() const { return gateway_; }
  const asio::ip::address& Broadcast() const { return last_; }
  const asio::ip::address& First() const { return first_; }
  const Network& IPNet() const { return ipNet_; }

  Result<> FlushFakeIP();
  // Takes the relations of an older pool and, when both cover the same range, its
  // position, so addresses already given out keep their names across reloads.
  void CloneFrom(Pool& old);
  void StoreState();

  // For inspection.
  asio::ip::address Offset() const;
  bool Cycled() const;

 private:
  Pool() = default;
  asio::ip::address allocateLocked(const std::string& host);

  Network ipNet_;
  asio::ip::address gateway_, first_, last_, offset_;
  bool cycle_ = false;
  std::shared_ptr<Store> store_;
  mutable std::mutex mu_;
};

}  // namespace velmora::engine::fakeip
