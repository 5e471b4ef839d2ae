// The enhancer: fake addresses for names and the address → name mapping the tunnel uses
// to route a connection to an address by the name that was asked for.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/component/fakeip/pool.h"
#include "engine/component/fakeip/skipper.h"
#include "engine/constant/enums.h"
#include "engine/tunnel/tunnel.h"

namespace velmora::engine::dns {

namespace asio = boost::asio;

inline constexpr std::size_t kMappingCacheSize = 4096;

// Address → name with an expiry per entry; least recently used entries go first.
class MappingCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MappingCache(std::size_t capacity = kMappingCacheSize) : capacity_(capacity) {}

  // Unset expiry: kept until evicted.
  void Set(const asio::ip::address& ip, std::string host, std::optional<Clock::time_point> expire);
  std::optional<std::string> Get(const asio::ip::address& ip, Clock::time_point now = Clock::now());
  // Copies the live entries of `other` (oldest first, so recency is kept).
  void CopyFrom(const MappingCache& other);
  std::size_t size() const;

 private:
  struct Entry {
    asio::ip::address ip;
    std::string host;
    std::optional<Clock::time_point> expire;
  };
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<asio::ip::address, std::list<Entry>::iterator, fakeip::AddressHash> index_;
};

struct EnhancerOptions {
  DNSMode mode = DNSMode::Normal;
  bool ipv6 = false;
  bool useHosts = true;
  std::shared_ptr<fakeip::Pool> pool4;
  std::shared_ptr<fakeip::Pool> pool6;  // only with IPv6
  std::shared_ptr<const fakeip::Skipper> skipper;
  int fakeIPTTL = 1;
};

class Enhancer final : public tunnel::Enhancer {
 public:
  explicit Enhancer(EnhancerOptions options);

  bool FakeIPEnabled() const { return options_.mode == DNSMode::FakeIP; }
  bool MappingEnabled() const override {
    return options_.mode == DNSMode::FakeIP || options_.mode == DNSMode::RedirHost;
  }
  bool IsFakeIP(const asio::ip::address& ip) const override;
  bool IsExistFakeIP(const asio::ip::address& ip) const;
  bool IsFakeBroadcastIP(const asio::ip::address& ip) const;
  std::optional<std::string> FindHostByIP(const asio::ip::address& ip) const override;
  void InsertHostByIP(const asio::ip::address& ip, std::string host,
                      std::optional<std::chrono::seconds> ttl = std::nullopt);
  Result<> FlushFakeIP();
  // Takes the previous enhancer's mappings and fake-address relations.
  void PatchFrom(const Enhancer& old);
  void StoreFakePoolState();

  const EnhancerOptions& options() const { return options_; }
  MappingCache* mapping() { return mapping_.get(); }
  std::uint32_t FakeIPTTL() const { return static_cast<std::uint32_t>(std::max(1, options_.fakeIPTTL)); }

 private:
  EnhancerOptions options_;
  std::unique_ptr<MappingCache> mapping_;  // null in normal mode
};

}  // namespace velmora::engine::dns
