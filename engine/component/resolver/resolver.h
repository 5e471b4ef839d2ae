// Host name lookup for the engine's dialer. The engine's own DNS resolver implements
// Resolver once it is configured; until then, and whenever DNS is off, the system
// resolver answers. Lookups are coroutines: no implementation may block an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/error.h"

namespace velmora::engine::resolver {

namespace asio = boost::asio;

using Addresses = std::vector<asio::ip::address>;

// The configuration's `ip-version` values, in their numeric order.
enum class DNSPrefer : int { DualStack = 0, IPv4Only = 1, IPv6Only = 2, IPv4Prefer = 3, IPv6Prefer = 4 };

// "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; other values print "dual".
std::string_view toString(DNSPrefer prefer);
// Exact texts as above (case-insensitive); nullopt for anything else.
std::optional<DNSPrefer> parseDNSPrefer(std::string_view text);

enum class Family { Any, V4, V6 };

// Texts of lookup failures that callers test for (the tunnel stops retrying on them).
inline constexpr std::string_view kIPVersionError = "ip version error";
inline constexpr std::string_view kCouldNotFindIP = "couldn't find ip";

class Resolver {
 public:
  virtual ~Resolver() = default;
  // IPv4 addresses first, then IPv6.
  virtual asio::awaitable<Result<Addresses>> LookupIP(std::string host) = 0;
  virtual asio::awaitable<Result<Addresses>> LookupIPv4(std::string host) = 0;
  virtual asio::awaitable<Result<Addresses>> LookupIPv6(std::string host) = 0;

  asio::awaitable<Result<Addresses>> Lookup(std::string host, Family family);
};

using ResolverPtr = std::shared_ptr<Resolver>;

// IPv4-mapped IPv6 addresses become plain IPv4; others are returned as they are.
asio::ip::address unmap(const asio::ip::address& address);

// A host that is an address literal (brackets allowed around IPv6) answers without a
// lookup: itself for a matching family, "ip version error" for the other one. nullopt
// for a name.
std::optional<Result<Addresses>> lookupLiteral(std::string_view host, Family family);

// getaddrinfo on a small pool of its own threads. A lookup that outlasts the time-out
// fails; the pool thread finishes in the background and its answer is dropped. Destroy
// an instance only when no lookup waits on it (the process-wide one lives forever).
class SystemResolver final : public Resolver {
 public:
  // Blocking lookup for one family (AF_UNSPEC, AF_INET, AF_INET6). Replaceable so tests
  // can stand in a slow or failing system resolver.
  using BlockingLookup = std::function<Result<Addresses>(const std::string& host, int family)>;

  struct Options {
    std::size_t threads = 4;
    std::chrono::milliseconds timeout{5000};
    BlockingLookup lookup;  // empty: getaddrinfo
  };

  SystemResolver();
  explicit SystemResolver(Options options);
  ~SystemResolver() override;
  SystemResolver(const SystemResolver&) = delete;
  SystemResolver& operator=(const SystemResolver&) = delete;

  asio::awaitable<Result<Addresses>> LookupIP(std::string host) override;
  asio::awaitable<Result<Addresses>> LookupIPv4(std::string host) override;
  asio::awaitable<Result<Addresses>> LookupIPv6(std::string host) override;

  static Result<Addresses> getaddrinfoLookup(const std::string& host, int family);

 private:
  asio::awaitable<Result<Addresses>> lookup(std::string host, Family family);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One address for a host under an `ip-version` preference: IPv4 or IPv6 only looks up
// that family alone; the preferring values look up both and take the preferred family's
// first address when there is one; dual takes the first address.
asio::awaitable<Result<asio::ip::address>> ResolveIPWithPrefer(ResolverPtr resolver, std::string host,
                                                               DNSPrefer prefer);

// The process's system resolver; it lives as long as the process.
ResolverPtr systemResolver();

// Process-wide resolvers, installed by the configuration applier and cleared when DNS
// is off (nullptr). Unset, the direct and proxy-server resolvers fall back to the
// default one and the default one to the system resolver.
ResolverPtr DefaultResolver();
void SetDefaultResolver(ResolverPtr resolver);
ResolverPtr DirectHostResolver();
void SetDirectHostResolver(ResolverPtr resolver);
ResolverPtr ProxyServerHostResolver();
void SetProxyServerHostResolver(ResolverPtr resolver);

}  // namespace velmora::engine::resolver
