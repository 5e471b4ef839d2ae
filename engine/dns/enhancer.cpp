/*
 * Answers which name an address stands for, from two sources: the fake-address pools, kept only in
 * fake-IP mode, and a bounded least-recently-used cache filled through InsertHostByIP, kept in
 * every mode but normal. FindHostByIP asks the pools before the cache. Addresses pass through
 * resolver::unmap on insert as well as on lookup, so both sides use the same key form. When a
 * configuration is replaced, PatchFrom carries the old mappings and pool relations into the new
 * enhancer.
 */
#include "engine/dns/enhancer.h"

#include "engine/component/resolver/resolver.h"

namespace velmora::engine::dns {

void MappingCache::Set(const asio::ip::address& ip, std::string host, std::optional<Clock::time_point> expire) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(ip); it != index_.end()) {
    it->second->host = std::move(host);
    it->second->expire = expire;
    // splice relinks the node without copying it, so the iterators held in index_ stay valid.
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.push_front(Entry{ip, std::move(host), expire});
  index_.emplace(ip, order_.begin());
  if (index_.size() > capacity_) {
    // The index entry goes first, because its key is read from the list node that pop_back
    // destroys. With a capacity of 0 the entry just added is evicted at once.
    index_.erase(order_.back().ip);
    order_.pop_back();
  }
}

std::optional<std::string> MappingCache::Get(const asio::ip::address& ip, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = index_.find(ip);
  if (it == index_.end()) return std::nullopt;
  // Expired entries leave only when looked up or evicted, so size() may count some. The bound is
  // exclusive: an entry expiring at 15 s is still found at 14 s but not at 15 s.
  if (it->second->expire && now >= *it->second->expire) {
    order_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, it->second);
  return it->second->host;
}

void MappingCache::CopyFrom(const MappingCache& other) {
  if (&other == this) return;
  std::vector<Entry> entries;
  {
    std::lock_guard lock(other.mu_);
    const auto now = Clock::now();
    for (auto it = other.order_.rbegin(); it != other.order_.rend(); ++it) {
      if (!it->expire || now < *it->expire) entries.push_back(*it);
    }
  }
  // Set takes this cache's own lock after the other one is released, so two caches copying from
  // each other cannot deadlock.
  for (auto& e : entries) Set(e.ip, std::move(e.host), e.expire);
}

std::size_t MappingCache::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

Enhancer::Enhancer(EnhancerOptions options) : options_(std::move(options)) {
  if (!options_.ipv6) options_.pool6.reset();
  if (options_.mode != DNSMode::Normal) mapping_ = std::make_unique<MappingCache>();
  // Null pools are what lets FindHostByIP skip a mode check.
  if (options_.mode != DNSMode::FakeIP) {
    options_.pool4.reset();
    options_.pool6.reset();
  }
}

bool Enhancer::IsFakeIP(const asio::ip::address& raw) const {
  if (!FakeIPEnabled()) return false;
  const auto ip = resolver::unmap(raw);
  return (options_.pool4 && options_.pool4->IPNet().Contains(ip)) ||
         (options_.pool6 && options_.pool6->IPNet().Contains(ip));
}

bool Enhancer::IsExistFakeIP(const asio::ip::address& raw) const {
  if (!FakeIPEnabled()) return false;
  const auto ip = resolver::unmap(raw);
  return (options_.pool4 && options_.pool4->Exist(ip)) || (options_.pool6 && options_.pool6->Exist(ip));
}

bool Enhancer::IsFakeBroadcastIP(const asio::ip::address& raw) const {
  if (!FakeIPEnabled()) return false;
  const auto ip = resolver::unmap(raw);
  return (options_.pool4 && options_.pool4->Broadcast() == ip) || (options_.pool6 && options_.pool6->Broadcast() == ip);
}

std::optional<std::string> Enhancer::FindHostByIP(const asio::ip::address& raw) const {
  const auto ip = resolver::unmap(raw);
  if (options_.pool4) {
    if (auto host = options_.pool4->LookBack(ip)) return host;
  }
  if (options_.pool6) {
    if (auto host = options_.pool6->LookBack(ip)) return host;
  }
  if (mapping_) return mapping_->Get(ip);
  return std::nullopt;
}

void Enhancer::InsertHostByIP(const asio::ip::address& ip, std::string host, std::optional<std::chrono::seconds> ttl) {
  if (!mapping_) return;
  std::optional<MappingCache::Clock::time_point> expire;
  // A ttl of 0 gives an entry that the next Get already treats as expired.
  if (ttl) expire = MappingCache::Clock::now() + *ttl;
  mapping_->Set(resolver::unmap(ip), std::move(host), expire);
}

Result<> Enhancer::FlushFakeIP() {
  std::string errors;
  for (const auto& pool : {options_.pool4, options_.pool6}) {
    if (!pool) continue;
    // A failing pool does not keep the other from being flushed; the messages are joined, one per
    // line.
    if (auto flushed = pool->FlushFakeIP(); !flushed) {
      if (!errors.empty()) errors += "\n";
      errors += flushed.error().message();
    }
  }
  if (!errors.empty()) return fail(errors);
  return {};
}

void Enhancer::PatchFrom(const Enhancer& old) {
  if (&old == this) return;
  if (mapping_ && old.mapping_) mapping_->CopyFrom(*old.mapping_);
  // Both enhancers may hold the very same pool, which then already has its relations and needs no
  // cloning.
  if (options_.pool4 && old.options_.pool4 && options_.pool4 != old.options_.pool4) {
    options_.pool4->CloneFrom(*old.options_.pool4);
  }
  if (options_.pool6 && old.options_.pool6 && options_.pool6 != old.options_.pool6) {
    options_.pool6->CloneFrom(*old.options_.pool6);
  }
}

void Enhancer::StoreFakePoolState() {
  if (options_.pool4) options_.pool4->StoreState();
  if (options_.pool6) options_.pool6->StoreState();
}

}  // namespace velmora::engine::dns
