// The group that spreads connections over its members: by a hash of the destination
// (consistent-hashing), in turn (round-robin), or keeping each source and destination
// pair on one member (sticky-sessions).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "engine/adapter/outboundgroup/group_base.h"

namespace velmora::engine::outboundgroup {

// Picks of a hash before the first alive member is taken instead.
inline constexpr int kMaxHashPicks = 5;
// Sticky sessions remembered, and for how long.
inline constexpr std::size_t kStickyCapacity = 1000;
inline constexpr std::chrono::minutes kStickyLifetime{10};

// Lamping and Veach's jump consistent hash: a bucket in [0, buckets) that moves for only
// about 1/n of the keys when a bucket is added.
std::int32_t jumpHash(std::uint64_t key, std::int32_t buckets);

struct LoadBalanceOption {
  bool disableUDP = false;
  std::string testUrl;
  std::string expectedStatus = "*";
  StatusRanges expected;
  std::string strategy;  // "" is consistent-hashing
  // What is hashed: "dst" (the destination's site name or its address; the default of
  // consistent-hashing), "src" (the source address), "src-dst" (both; the default of
  // sticky-sessions).
  std::string hashKey;
};

class LoadBalance final : public GroupBase {
 public:
  // Errors: "unsupported strategy: <s>", "unsupported hash-key: round-robin does not
  // hash", "unsupported hash-key: <k>".
  static Result<std::shared_ptr<LoadBalance>> create(GroupBaseOption option, LoadBalanceOption loadBalance);

  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& metadata) override;
  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& metadata) override;
  bool SupportUDP() const override { return !option_.disableUDP; }
  bool IsL3Protocol(const Metadata& metadata) const override;
  std::shared_ptr<Proxy> Unwrap(const Metadata& metadata, bool touch) override;
  std::string MarshalJSON() const override;
  std::string Now() const override { return {}; }

  const std::string& testUrl() const { return option_.testUrl; }

 private:
  enum class Strategy { ConsistentHashing, RoundRobin, StickySessions };
  enum class HashKey { Destination, Source, SourceDestination };

  LoadBalance(PreparedBase base, LoadBalanceOption option, Strategy strategy, HashKey key);
  ProxyPtr pick(const Metadata& metadata, bool touch) const;
  ProxyPtr byHash(const ProxyList& members, std::uint64_t key) const;
  ProxyPtr roundRobin(const ProxyList& members, bool touch) const;
  ProxyPtr sticky(const ProxyList& members, const Metadata& metadata) const;
  std::uint64_t keyOf(const Metadata& metadata) const;

  LoadBalanceOption option_;
  Strategy strategy_;
  HashKey hashKey_;

  mutable std::mutex rrMu_;
  mutable std::size_t rrNext_ = 0;

  struct Session {
    std::uint64_t key;
    std::string member;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex stickyMu_;
  mutable std::list<Session> sessions_;  // most recent first
  mutable std::unordered_map<std::uint64_t, std::list<Session>::iterator> sessionIndex_;
};

}  // namespace velmora::engine::outboundgroup
