// The engine's resolver: server groups with policies and fallback, the answer cache and
// one shared exchange per question in flight.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/component/resolver/resolver.h"
#include "engine/dns/cache.h"
#include "engine/dns/message.h"
#include "engine/dns/shared_result.h"
#include "engine/dns/transport.h"

namespace velmora::engine::config {
class Hosts;
}

namespace velmora::engine::dns {

inline constexpr std::chrono::seconds kExchangeTimeout{5};
inline constexpr std::chrono::seconds kServerFailureCacheTTL{5};
inline constexpr int kExchangeAttempts = 3;
inline constexpr std::chrono::milliseconds kDefaultIPv6Wait{100};

using DomainFilter = std::function<bool(std::string_view host)>;
using IPFilter = std::function<bool(const asio::ip::address&)>;

struct ServerPolicy {
  DomainFilter match;
  std::vector<ClientPtr> servers;
};

struct ResolverOptions {
  std::vector<ClientPtr> main;
  std::vector<ClientPtr> fallback;
  std::vector<IPFilter> fallbackIPFilters;
  std::vector<DomainFilter> fallbackDomainFilters;
  bool fallbackLazy = false;
  std::vector<ServerPolicy> policy;
  bool ipv6 = false;
  std::chrono::milliseconds ipv6Wait = kDefaultIPv6Wait;  // 0 means the default
  std::size_t cacheSize = 0;                              // 0 means 4096
  CacheAlgorithm cacheAlgorithm = CacheAlgorithm::LRU;
  std::chrono::steady_clock::duration exchangeTimeout = kExchangeTimeout;
};

using ExchangeResult = Result<Message>;

class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  static std::shared_ptr<Resolver> New(ResolverOptions options);

  // The answer for `query` with the query's id: from the cache, or from the servers.
  asio::awaitable<Result<Message>> ExchangeContext(const Message& query);
  // The cached answer for `query` without waiting, as ExchangeContext gives it; a stale
  // one is refreshed by a task on `executor`. Nothing on a miss.
  std::optional<Message> CachedAnswer(const Message& query, const Question& question,
                                      const asio::any_io_executor& executor);

  asio::awaitable<Result<resolver::Addresses>> LookupIP(std::string host) override;
  asio::awaitable<Result<resolver::Addresses>> LookupIPv4(std::string host) override;
  asio::awaitable<Result<resolver::Addresses>> LookupIPv6(std::string host) override;

  struct BatchAnswer {
    Message message;
    bool cache = true;
  };

  void ClearCache() { cache_.Clear(); }
  // True when the resolver has main servers to ask.
  bool Invalid() const { return !options_.main.empty(); }
  bool IPv6() const { return options_.ipv6; }
  const Cache& cache() const { return cache_; }
  Cache& cache() { return cache_; }

 private:
  explicit Resolver(ResolverOptions options);

  asio::awaitable<ExchangeResult> exchangeShared(const Message& query, std::string key);
  asio::awaitable<void> runFlight(Message query, std::string key, std::shared_ptr<SharedResult<ExchangeResult>> flight);
  asio::awaitable<ExchangeResult> exchangeOnce(const Message& query, const std::string& key);
  asio::awaitable<ExchangeResult> ipExchange(const Message& query, const std::string& name);
  asio::awaitable<Result<BatchAnswer>> batchExchange(const std::vector<ClientPtr>& servers, const Message& query);
  void store(const std::string& key, const Message& answer);
  const std::vector<ClientPtr>* matchPolicy(std::string_view name) const;
  bool fallbackAddressMatches(const Message& answer) const;
  asio::awaitable<Result<resolver::Addresses>> lookupType(std::string host, std::uint16_t type);

  ResolverOptions options_;
  Cache cache_;
  std::mutex flightsMu_;
  std::unordered_map<std::string, std::shared_ptr<SharedResult<ExchangeResult>>> flights_;
};

using ResolverPtr = std::shared_ptr<Resolver>;

// The GeoIP test of the fallback filter: true for an address that is public and not of
// the country (such an answer is not trusted from the main servers). `inCountry` says
// whether an address belongs to the configured country.
bool geoIPFallbackMatch(const asio::ip::address& address,
                        const std::function<bool(const asio::ip::address&)>& inCountry);

// One address for a host: the hosts table, then the resolver (or the system resolver when
// it has no servers); a random IPv4 address when there is one, else a random IPv6 one.
asio::awaitable<Result<asio::ip::address>> ResolveIPWithResolver(std::string host, std::shared_ptr<Resolver> resolver,
                                                                 std::shared_ptr<const config::Hosts> hosts);

}  // namespace velmora::engine::dns
