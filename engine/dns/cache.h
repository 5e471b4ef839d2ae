// The answer cache: least-recently-used, entries kept past their expiry so a stale
// answer can be served at once while a fresh one is fetched.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/dns/message.h"

namespace velmora::engine::dns {

inline constexpr std::size_t kDefaultCacheSize = 4096;

class Cache {
 public:
  using Clock = std::chrono::system_clock;
  explicit Cache(std::size_t capacity) : capacity_(capacity == 0 ? kDefaultCacheSize : capacity) {}

  struct Hit {
    std::shared_ptr<const Message> message;  // copy before changing it
    Clock::time_point expire;
    bool stale = false;
  };

  std::optional<Hit> Get(const std::string& key, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    const Entry& e = *it->second;
    return Hit{e.message, e.expire, now >= e.expire};
  }

  void Set(const std::string& key, Message message, Clock::time_point expire) {
    auto shared = std::make_shared<Message>(std::move(message));
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->message = std::move(shared);
      it->second->expire = expire;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front(Entry{key, std::move(shared), expire});
    index_.emplace(key, order_.begin());
    if (index_.size() > capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  void Clear() {
    std::lock_guard lock(mu_);
    index_.clear();
    order_.clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Message> message;
    Clock::time_point expire;
  };
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace velmora::engine::dns
