/*
 * Turns host names into IP addresses with coroutines, keeping the blocking system lookup on a
 * thread pool of its own. A request goes from Lookup to the method for its family and, in
 * SystemResolver, on to the private lookup, which answers address literals at once and otherwise
 * races a pool job against a timer. IPv4-mapped results are treated as IPv4 throughout, so family
 * checks come after unmap. The process-wide resolvers sit in atomic slots that fall back towards
 * the system resolver when empty.
 */
#include "engine/component/resolver/resolver.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/asio.h"

namespace velmora::engine::resolver {

using boost::system::error_code;

// DualStack leaves the switch to share the final return with out-of-range values, so a number cast
// to DNSPrefer still prints as "dual". The result views a string literal and never dangles.
std::string_view toString(DNSPrefer prefer) {
  switch (prefer) {
    case DNSPrefer::IPv4Only: return "ipv4";
    case DNSPrefer::IPv6Only: return "ipv6";
    case DNSPrefer::IPv4Prefer: return "ipv4-prefer";
    case DNSPrefer::IPv6Prefer: return "ipv6-prefer";
    case DNSPrefer::DualStack: break;
  }
  return "dual";
}

// Compares against toString's output instead of a second table, so the two stay in step; a new
// DNSPrefer value must also be added to this loop to be parsed.
std::optional<DNSPrefer> parseDNSPrefer(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto p :
       {DNSPrefer::DualStack, DNSPrefer::IPv4Only, DNSPrefer::IPv6Only, DNSPrefer::IPv4Prefer, DNSPrefer::IPv6Prefer}) {
    if (lower == toString(p)) return p;
  }
  return std::nullopt;
}

// Non-virtual front door: it maps the family to one of the three virtual lookups, so an
// implementation overrides just those. The host is taken by value because the coroutine may
// outlive the caller's string.
asio::awaitable<Result<Addresses>> Resolver::Lookup(std::string host, Family family) {
  switch (family) {
    case Family::V4: co_return co_await LookupIPv4(std::move(host));
    case Family::V6: co_return co_await LookupIPv6(std::move(host));
    case Family::Any: break;
  }
  co_return co_await LookupIP(std::move(host));
}

asio::ip::address unmap(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::optional<Result<Addresses>> lookupLiteral(std::string_view host, Family family) {
  // The size check keeps a lone "[" from counting as both brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  // Unmapping comes before the family check, so a mapped IPv6 literal counts as IPv4: it passes
  // for V4 and gives the version error for V6.
  address = unmap(address);
  if ((family == Family::V4 && !address.is_v4()) || (family == Family::V6 && !address.is_v6())) {
    return Result<Addresses>(fail(ErrorKind::AddressFamily, std::string(kIPVersionError)));
  }
  return Result<Addresses>(Addresses{address});
}

// Blocks the calling thread, so it runs as a pool job. Duplicates are dropped, and the system's
// order is kept within each family.
Result<Addresses> SystemResolver::getaddrinfoLookup(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Fixing one socket type stops getaddrinfo from listing the same address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Codes meaning that the name has no address become NoAddress, while other failures keep the
    // general error, so callers can tell a missing name from a failed lookup. Two of the codes are
    // not defined on every platform, hence the guards.
    const bool noName = rc == EAI_NONAME
#ifdef EAI_NODATA
                        || rc == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
                        || rc == EAI_ADDRFAMILY
#endif
        ;
    if (noName) return failf(ErrorKind::NoAddress, "{}: {}: {}", kCouldNotFindIP, host, ::gai_strerror(rc));
    return failf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  Addresses v4;
  Addresses v6;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    asio::ip::address address;
    if (ai->ai_family == AF_INET) {
      sockaddr_in sin;
      // Copying into a local struct avoids alignment and aliasing trouble from casting the generic
      // sockaddr pointer.
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
      address = asio::ip::address_v4(bytes);
    } else if (ai->ai_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      // The scope id is kept because a link-local address cannot be reached without its interface.
      address = unmap(asio::ip::address_v6(bytes, sin6.sin6_scope_id));
    } else {
      continue;
    }
    auto& bucket = address.is_v4() ? v4 : v6;
    if (std::find(bucket.begin(), bucket.end(), address) == bucket.end()) bucket.push_back(address);
  }
  ::freeaddrinfo(list);
  // Joining the buckets in this order gives the IPv4-first result that LookupIP promises.
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) return failf(ErrorKind::NoAddress, "{}: {}", kCouldNotFindIP, host);
  return v4;
}

struct SystemResolver::Impl {
  // The pool size is read from the member, not the moved-from parameter, so options must stay
  // declared before pool. A thread count of 0 is raised to 1; otherwise no job would ever run.
  explicit Impl(Options o) : options(std::move(o)), pool(std::max<std::size_t>(1, options.threads)) {}
  Options options;
  // Declared last: destroyed first, so no pool job outlives the options it reads.
  asio::thread_pool pool;
};

SystemResolver::SystemResolver() : SystemResolver(Options{}) {}
SystemResolver::SystemResolver(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
SystemResolver::~SystemResolver() = default;

asio::awaitable<Result<Addresses>> SystemResolver::LookupIP(std::string host) {
  co_return co_await lookup(std::move(host), Family::Any);
}
asio::awaitable<Result<Addresses>> SystemResolver::LookupIPv4(std::string host) {
  co_return co_await lookup(std::move(host), Family::V4);
}
asio::awaitable<Result<Addresses>> SystemResolver::LookupIPv6(std::string host) {
  co_return co_await lookup(std::move(host), Family::V6);
}

// Shared path of the three public lookups: literal, empty-host check, pool job, wait, family
// filter.
asio::awaitable<Result<Addresses>> SystemResolver::lookup(std::string host, Family family) {
  if (auto literal = lookupLiteral(host, family)) co_return std::move(*literal);
  if (host.empty()) co_return failf(ErrorKind::NoAddress, "{}: empty host", kCouldNotFindIP);

  using Channel = asio::experimental::concurrent_channel<void(error_code, Result<Addresses>)>;
  auto executor = co_await asio::this_coro::executor;
  // Shared with the pool job, which may finish after this coroutine gave up waiting. The
  // channel belongs to the pool, not to the caller's io_context, so a late answer never
  // touches an io_context that has gone meanwhile; the answer itself still completes on
  // the caller's executor.
  auto channel = std::make_shared<Channel>(impl_->pool.get_executor(), 1);
  const int af = family == Family::V4 ? AF_INET : family == Family::V6 ? AF_INET6 : AF_UNSPEC;
  // The job holds its own copies of the channel and host, since the coroutine may have timed out
  // by the time it runs. The raw Impl pointer stays valid because destroying the pool joins its
  // threads before the options go.
  asio::post(impl_->pool, [impl = impl_.get(), channel, host, af] {
    Result<Addresses> answer = impl->options.lookup ? impl->options.lookup(host, af) : getaddrinfoLookup(host, af);
    // The channel's capacity of 1 lets this succeed before the receiver waits, and nothing blocks
    // if the receiver has already left.
    channel->try_send(error_code{}, std::move(answer));
  });

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor, impl_->options.timeout);
  // Whichever side finishes first cancels the other. Index 0 is the channel's answer and index 1
  // the timer.
  auto outcome = co_await serialised(channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return failf("lookup {}: timed out after {}ms", host, impl_->options.timeout.count());
  }
  auto& [ec, answer] = std::get<0>(outcome);
  if (ec) co_return failf("lookup {}: {}", host, ec.message());
  // Filtering is repeated here because a replaced lookup function may return mapped addresses or
  // the wrong family. With V6 asked for, a mapped address turns into IPv4 and is dropped; if
  // nothing remains, the result is NoAddress rather than an empty success.
  if (answer) {
    Addresses filtered;
    for (const auto& a : *answer) {
      const auto plain = unmap(a);
      if ((family == Family::V4 && !plain.is_v4()) || (family == Family::V6 && !plain.is_v6())) continue;
      filtered.push_back(plain);
    }
    if (filtered.empty()) co_return failf(ErrorKind::NoAddress, "{}: {}", kCouldNotFindIP, host);
    co_return filtered;
  }
  co_return std::move(answer);
}

asio::awaitable<Result<asio::ip::address>> ResolveIPWithPrefer(ResolverPtr resolver, std::string host,
                                                               DNSPrefer prefer) {
  const Family family = prefer == DNSPrefer::IPv4Only   ? Family::V4
                        : prefer == DNSPrefer::IPv6Only ? Family::V6
                                                        : Family::Any;
  auto addresses = co_await resolver->Lookup(host, family);
  if (!addresses) co_return std::unexpected(addresses.error());
  if (addresses->empty()) co_return failf(ErrorKind::NoAddress, "{}: {}", kCouldNotFindIP, host);
  const bool wantV6 = prefer == DNSPrefer::IPv6Prefer;
  // A preference is not a requirement: with IPv6Prefer and answers of IPv4 only, the loop finds
  // nothing and the first IPv4 address is returned below.
  if (prefer == DNSPrefer::IPv4Prefer || wantV6) {
    for (const auto& a : *addresses) {
      if (a.is_v6() == wantV6) co_return a;
    }
  }
  co_return addresses->front();
}

ResolverPtr systemResolver() {
  // Never destroyed: a lookup stuck in getaddrinfo must not hold up process exit.
  static auto* const instance = new ResolverPtr(std::make_shared<SystemResolver>());
  return *instance;
}

namespace {

// An empty pointer means "not configured". Atomic slots let the configuration be replaced while
// other threads look names up.
struct Slots {
  std::atomic<std::shared_ptr<Resolver>> defaultResolver;
  std::atomic<std::shared_ptr<Resolver>> direct;
  std::atomic<std::shared_ptr<Resolver>> proxyServer;
};

Slots& slots() {
  static Slots s;
  return s;
}

}  // namespace

// The caller receives its own reference, so a resolver replaced during a lookup lives until that
// lookup lets go of it.
ResolverPtr DefaultResolver() {
  if (auto r = slots().defaultResolver.load()) return r;
  return systemResolver();
}
void SetDefaultResolver(ResolverPtr resolver) { slots().defaultResolver.store(std::move(resolver)); }

// Falls back through DefaultResolver, not straight to the system one, so a configured default also
// serves direct hosts.
ResolverPtr DirectHostResolver() {
  if (auto r = slots().direct.load()) return r;
  return DefaultResolver();
}
void SetDirectHostResolver(ResolverPtr resolver) { slots().direct.store(std::move(resolver)); }

ResolverPtr ProxyServerHostResolver() {
  if (auto r = slots().proxyServer.load()) return r;
  return DefaultResolver();
}
void SetProxyServerHostResolver(ResolverPtr resolver) { slots().proxyServer.store(std::move(resolver)); }

}  // namespace velmora::engine::resolver
