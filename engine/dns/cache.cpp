#include "engine/dns/cache.h"

#include <algorithm>
#include <cctype>

namespace velmora::engine::dns {

CacheAlgorithm ParseCacheAlgorithm(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "arc" ? CacheAlgorithm::ARC : CacheAlgorithm::LRU;
}

Cache::Cache(std::size_t capacity, CacheAlgorithm algorithm)
    : capacity_(capacity == 0 ? kDefaultCacheSize : capacity), algorithm_(algorithm) {}

std::optional<Cache::Hit> Cache::Get(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  auto it = found->second;
  // The ghost is left where it is, so that a following Set still finds it in B1 or B2 and can
  // adjust the target.
  if (it->list == B1 || it->list == B2) return std::nullopt;  // a ghost: only the key is left
  moveTo(it, algorithm_ == CacheAlgorithm::ARC ? T2 : T1);
  return Hit{it->value, it->expire, now >= it->expire};
}

void Cache::Set(const std::string& key, Message message, Clock::time_point expire) {
  auto stored = std::make_shared<Stored>();
  stored->message = std::move(message);
  // Packing happens before the lock is taken, so other threads are not held up by it. When it
  // fails, the message is stored without a wire form.
  if (auto packed = stored->message.Pack()) stored->wire = wire::Index(std::move(*packed));
  std::lock_guard lock(mu_);
  if (algorithm_ == CacheAlgorithm::ARC) {
    setArc(key, std::move(stored), expire);
  } else {
    setLru(key, std::move(stored), expire);
  }
}

void Cache::setLru(const std::string& key, std::shared_ptr<const Stored> value, Clock::time_point expire) {
  if (auto found = index_.find(key); found != index_.end()) {
    found->second->value = std::move(value);
    found->second->expire = expire;
    moveTo(found->second, T1);
    return;
  }
  // The slot is created first with a placeholder iterator, because the entry needs the address of
  // the index's key. That address survives rehashing, as unordered_map does not move its elements.
  auto [slot, inserted] = index_.emplace(key, List::iterator{});
  lists_[T1].push_front(Entry{&slot->first, std::move(value), expire, T1});
  slot->second = lists_[T1].begin();
  if (lists_[T1].size() > capacity_) dropLast(T1);
}

void Cache::setArc(const std::string& key, std::shared_ptr<const Stored> value, Clock::time_point expire) {
  const std::size_t c = capacity_;
  auto resident = [&] { return lists_[T1].size() + lists_[T2].size(); };
  if (auto found = index_.find(key); found != index_.end()) {
    auto it = found->second;
    switch (it->list) {
      case T1:
      case T2: break;
      case B1: {
        // Evicted from the seen-once side too early: that side gets more room.
        const std::size_t delta =
            std::max<std::size_t>(1, lists_[B2].size() / std::max<std::size_t>(1, lists_[B1].size()));
        target_ = std::min(c, target_ + delta);
        if (resident() >= c) replace(false);
        break;
      }
      case B2: {
        const std::size_t delta =
            std::max<std::size_t>(1, lists_[B1].size() / std::max<std::size_t>(1, lists_[B2].size()));
        target_ = target_ > delta ? target_ - delta : 0;
        if (resident() >= c) replace(true);
        break;
      }
    }
    it->value = std::move(value);
    it->expire = expire;
    moveTo(it, T2);
    return;
  }
  // A key not seen recently.
  const std::size_t l1 = lists_[T1].size() + lists_[B1].size();
  const std::size_t total = l1 + lists_[T2].size() + lists_[B2].size();
  if (l1 >= c) {
    if (lists_[T1].size() < c) {
      dropLast(B1);
      if (resident() >= c) replace(false);
    } else {
      dropLast(T1);
    }
  } else if (total >= c) {
    if (total >= 2 * c) dropLast(B2);
    if (resident() >= c) replace(false);
  }
  auto [slot, inserted] = index_.emplace(key, List::iterator{});
  lists_[T1].push_front(Entry{&slot->first, std::move(value), expire, T1});
  slot->second = lists_[T1].begin();
}

void Cache::replace(bool inB2) {
  const std::size_t t1 = lists_[T1].size();
  // T1 gives up an entry when it exceeds its target, and also on a tie if the requested key was a
  // B2 ghost. An empty T2 forces the choice of T1.
  const bool fromT1 = t1 > 0 && (t1 > target_ || (inB2 && t1 == target_) || lists_[T2].empty());
  const ListId from = fromT1 ? T1 : T2;
  if (lists_[from].empty()) return;
  auto last = std::prev(lists_[from].end());
  // Only the cache's reference is released; a Hit already handed out keeps its answer alive.
  last->value.reset();
  moveTo(last, fromT1 ? B1 : B2);
}

void Cache::moveTo(List::iterator it, ListId list) {
  // Splicing relinks the node without copying it, so the iterator held in the index stays valid.
  lists_[list].splice(lists_[list].begin(), lists_[it->list], it);
  it->list = list;
}

void Cache::dropLast(ListId list) {
  if (lists_[list].empty()) return;
  auto last = std::prev(lists_[list].end());
  // The index slot goes first because finding it needs the key it owns. Afterwards last->key
  // dangles and must not be read.
  index_.erase(index_.find(*last->key));
  lists_[list].erase(last);
}

void Cache::Clear() {
  std::lock_guard lock(mu_);
  index_.clear();
  for (auto& list : lists_) list.clear();
  target_ = 0;
}

std::size_t Cache::size() const {
  std::lock_guard lock(mu_);
  return lists_[T1].size() + lists_[T2].size();
}

std::size_t Cache::arcTarget() const {
  std::lock_guard lock(mu_);
  return target_;
}

}  // namespace velmora::engine::dns
