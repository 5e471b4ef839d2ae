// The answer cache. Entries are kept past their expiry, so a stale answer can be served
// at once while a fresh one is fetched; what leaves the cache is chosen by one of two
// algorithms:
//  - least recently used (the default);
//  - adaptive replacement ("arc"): entries seen once and entries seen again are kept in
//    two lists whose shares of the capacity adapt to the traffic, steered by the keys
//    recently evicted from each (kept without their answers, up to the capacity again).
// Each answer is kept as a message and, when it has the plain shape, in wire form with
// the places a cached reply changes, so the listener can answer from it without the codec.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/dns/message.h"
#include "engine/dns/wire.h"

namespace velmora::engine::dns {

inline constexpr std::size_t kDefaultCacheSize = 4096;

enum class CacheAlgorithm { LRU, ARC };

// "arc" (any case) is ARC; anything else, the empty text included, LRU.
CacheAlgorithm ParseCacheAlgorithm(std::string_view text);

class Cache {
 public:
  using Clock = std::chrono::system_clock;
  explicit Cache(std::size_t capacity, CacheAlgorithm algorithm = CacheAlgorithm::LRU);

  struct Stored {
    Message message;
    std::optional<wire::Indexed> wire;  // nothing when the answer is not of the plain shape
  };
  struct Hit {
    std::shared_ptr<const Stored> entry;  // copy the message before changing it
    Clock::time_point expire;
    bool stale = false;
    const Message& message() const { return entry->message; }
  };

  std::optional<Hit> Get(std::string_view key, Clock::time_point now = Clock::now());
  void Set(const std::string& key, Message message, Clock::time_point expire);
  void Clear();

  std::size_t size() const;  // answers held (ghost keys of ARC not counted)
  std::size_t capacity() const { return capacity_; }
  CacheAlgorithm algorithm() const { return algorithm_; }
  // ARC's target share of the capacity for entries seen once (0 with LRU).
  std::size_t arcTarget() const;

 private:
  // T1/T2: entries seen once / more than once; B1/B2: keys recently evicted from them.
  // LRU uses T1 alone. Each list is most recent first.
  enum ListId { T1 = 0, T2 = 1, B1 = 2, B2 = 3 };
  struct Entry {
    const std::string* key = nullptr;  // the index's own copy
    std::shared_ptr<const Stored> value;
    Clock::time_point expire;
    ListId list = T1;
  };
  using List = std::list<Entry>;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  void moveTo(List::iterator it, ListId list);
  void dropLast(ListId list);
  // Makes room in T1 ∪ T2 by moving one entry to its ghost list.
  void replace(bool inB2);
  void setArc(const std::string& key, std::shared_ptr<const Stored> value, Clock::time_point expire);
  void setLru(const std::string& key, std::shared_ptr<const Stored> value, Clock::time_point expire);

  const std::size_t capacity_;
  const CacheAlgorithm algorithm_;
  mutable std::mutex mu_;
  List lists_[4];
  std::unordered_map<std::string, List::iterator, KeyHash, std::equal_to<>> index_;
  std::size_t target_ = 0;  // ARC's p
};

}  // namespace velmora::engine::dns
