#include "engine/adapter/outboundgroup/loadbalance.h"

#include <nlohmann/json.hpp>

namespace velmora::engine::outboundgroup {

namespace {

// FNV-1a, 64 bits: stable across runs and platforms, so a destination keeps its member
// over restarts.
std::uint64_t fnv1a(std::string_view data, std::uint64_t hash = 0xcbf29ce484222325ULL) {
  // Reading bytes as unsigned char keeps values from 0x80 up from being sign-extended, which would
  // make the hash depend on the platform.
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The last two labels of a name ("a.b.example.com" → "example.com"), so the hosts of one
// site share a member and its cookies and sessions.
std::string_view siteOf(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) return host;
  const auto before = host.rfind('.', last - 1);
  return before == std::string_view::npos ? host : host.substr(before + 1);
}

std::string destinationOf(const Metadata& m) {
  if (!m.Host.empty()) return std::string(siteOf(m.Host));
  return m.DstIP.to_string();
}

}  // namespace

// The quotient is at least 1 because key >> 33 stays below 2^31, so j grows every round and the
// loop ends. The last b below `buckets` is the answer: key 0 with 3 buckets sets b to 0, then j to
// 2^31, and gives 0. With no buckets the result is -1, which callers must not use as an index.
std::int32_t jumpHash(std::uint64_t key, std::int32_t buckets) {
  std::int64_t b = -1;
  std::int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<std::int64_t>(static_cast<double>(b + 1) *
                                  (static_cast<double>(std::int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<std::int32_t>(b);
}

Result<std::shared_ptr<LoadBalance>> LoadBalance::create(GroupBaseOption option, LoadBalanceOption loadBalance) {
  Strategy strategy;
  if (loadBalance.strategy.empty() || loadBalance.strategy == "consistent-hashing")
    strategy = Strategy::ConsistentHashing;
  else if (loadBalance.strategy == "round-robin")
    strategy = Strategy::RoundRobin;
  else if (loadBalance.strategy == "sticky-sessions")
    strategy = Strategy::StickySessions;
  else
    return failf("unsupported strategy: {}", loadBalance.strategy);

  HashKey key = strategy == Strategy::StickySessions ? HashKey::SourceDestination : HashKey::Destination;
  if (!loadBalance.hashKey.empty()) {
    if (strategy == Strategy::RoundRobin) return fail("unsupported hash-key: round-robin does not hash");
    if (loadBalance.hashKey == "dst")
      key = HashKey::Destination;
    else if (loadBalance.hashKey == "src")
      key = HashKey::Source;
    else if (loadBalance.hashKey == "src-dst")
      key = HashKey::SourceDestination;
    else
      return failf("unsupported hash-key: {}", loadBalance.hashKey);
  }

  // Set here whatever the caller left in the option, whose default is Selector.
  option.type = AdapterType::LoadBalance;
  auto base = prepareBase(std::move(option));
  if (!base) return std::unexpected(base.error());
  return std::shared_ptr<LoadBalance>(new LoadBalance(std::move(*base), std::move(loadBalance), strategy, key));
}

LoadBalance::LoadBalance(PreparedBase base, LoadBalanceOption option, Strategy strategy, HashKey key)
    : GroupBase(std::move(base)), option_(std::move(option)), strategy_(strategy), hashKey_(key) {}

std::uint64_t LoadBalance::keyOf(const Metadata& m) const {
  switch (hashKey_) {
    case HashKey::Destination: return fnv1a(destinationOf(m));
    case HashKey::Source: return fnv1a(m.SrcIP.to_string());
    case HashKey::SourceDestination: return fnv1a(destinationOf(m), fnv1a(m.SrcIP.to_string()) ^ 0x9e3779b97f4a7c15ULL);
  }
  return 0;
}

ProxyPtr LoadBalance::byHash(const ProxyList& members, std::uint64_t key) const {
  const auto buckets = static_cast<std::int32_t>(members.size());
  // Key 7 tries the buckets of 7, 8, 9, 10 and 11 in that order, so a key whose first member is
  // down still lands on the same substitute while the list and health stay unchanged.
  for (int i = 0; i < kMaxHashPicks; ++i, ++key) {
    const auto& p = members[static_cast<std::size_t>(jumpHash(key, buckets))];
    if (p->AliveForTestUrl(option_.testUrl)) return p;
  }
  for (const auto& p : members)
    if (p->AliveForTestUrl(option_.testUrl)) return p;
  return members.front();
}

ProxyPtr LoadBalance::roundRobin(const ProxyList& members, bool touch) const {
  std::lock_guard lock(rrMu_);
  const std::size_t n = members.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The modulo also keeps a turn saved from a longer list in range. With 3 members, a turn of 2
    // and member 2 down, member 0 is returned and the next turn is 1.
    const std::size_t at = (rrNext_ + i) % n;
    if (!members[at]->AliveForTestUrl(option_.testUrl)) continue;
    // Only connections move the turn on; looking (Unwrap without touch) does not.
    if (touch) rrNext_ = (at + 1) % n;
    return members[at];
  }
  return members.front();
}

ProxyPtr LoadBalance::sticky(const ProxyList& members, const Metadata& m) const {
  const std::uint64_t key = keyOf(m);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(stickyMu_);
  if (auto it = sessionIndex_.find(key); it != sessionIndex_.end()) {
    auto node = it->second;
    // The lifetime counts from the last use, as a hit renews `at`. An expired session, or one
    // whose member is gone or down, is dropped from both containers and picked anew.
    if (now - node->at < kStickyLifetime) {
      for (const auto& p : members) {
        if (p->Name() == node->member && p->AliveForTestUrl(option_.testUrl)) {
          node->at = now;
          // Splicing moves the node without invalidating its iterator, so the index entry stays
          // correct.
          sessions_.splice(sessions_.begin(), sessions_, node);
          return p;
        }
      }
    }
    sessions_.erase(node);
    sessionIndex_.erase(it);
  }
  auto p = byHash(members, key);
  sessions_.push_front(Session{key, p->Name(), now});
  sessionIndex_[key] = sessions_.begin();
  while (sessions_.size() > kStickyCapacity) {
    // The index entry goes first because its key is read from the node about to be popped.
    sessionIndex_.erase(sessions_.back().key);
    sessions_.pop_back();
  }
  return p;
}

ProxyPtr LoadBalance::pick(const Metadata& metadata, bool touch) const {
  auto members = GetProxies(touch);
  switch (strategy_) {
    case Strategy::ConsistentHashing: return byHash(*members, keyOf(metadata));
    case Strategy::RoundRobin: return roundRobin(*members, touch);
    case Strategy::StickySessions: return sticky(*members, metadata);
  }
  return members->front();
}

asio::awaitable<Result<ConnPtr>> LoadBalance::DialContext(const Metadata& metadata) {
  auto member = pick(metadata, true);
  // `member` is a local of the coroutine and so keeps the proxy alive while the dial is suspended.
  // A failed dial is returned as it is, with no second member tried.
  auto conn = co_await member->DialContext(metadata);
  if (!conn) co_return std::unexpected(conn.error());
  co_return finishDial(std::move(*conn), member->Type(), false);
}

asio::awaitable<Result<PacketConnPtr>> LoadBalance::ListenPacketContext(const Metadata& metadata) {
  auto member = pick(metadata, true);
  auto conn = co_await member->ListenPacketContext(metadata);
  if (!conn) co_return std::unexpected(conn.error());
  (*conn)->AppendToChains(Name());
  co_return std::move(*conn);
}

bool LoadBalance::IsL3Protocol(const Metadata& metadata) const { return pick(metadata, false)->IsL3Protocol(metadata); }

std::shared_ptr<Proxy> LoadBalance::Unwrap(const Metadata& metadata, bool touch) { return pick(metadata, touch); }

std::string LoadBalance::MarshalJSON() const {
  nlohmann::ordered_json out;
  out["type"] = toString(Type());
  out["all"] = memberNames();
  out["testUrl"] = option_.testUrl;
  out["expectedStatus"] = option_.expectedStatus;
  out["hidden"] = Hidden();
  out["icon"] = Icon();
  out["emptyFallback"] = emptyFallback()->Name();
  // Invalid UTF-8 in a name or icon is replaced; the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velmora::engine::outboundgroup
