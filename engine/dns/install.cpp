#include "engine/dns/install.h"

#include <atomic>

#include "common/log.h"
#include "engine/component/cachefile/cachefile.h"
#include "engine/config/config.h"
#include "engine/config/home.h"
#include "engine/dns/server.h"

namespace velmora::engine::dns {

namespace {

std::atomic<std::shared_ptr<const Installed>> gCurrent;
// True until the first Install with DNS on sets it; Uninstall leaves the last value in place.
std::atomic<bool> gUseSystemHosts{true};

std::vector<ServerPolicy> makePolicy(const std::vector<config::Policy>& policies, const resolver::ResolverPtr& hosts) {
  std::vector<ServerPolicy> out;
  for (const auto& p : policies) {
    auto servers = makeClients(p.NameServers, hosts);
    // A policy with no buildable server is dropped whole, so it cannot claim names that nothing
    // would then answer.
    if (servers.empty() || !p.Matcher) continue;
    out.push_back(ServerPolicy{p.Matcher, std::move(servers)});
  }
  return out;
}

std::vector<IPFilter> makeIPFilters(const config::FallbackFilter& filter) {
  std::vector<IPFilter> out;
  if (filter.GeoIP) {
    const auto geo = *filter.GeoIP;
    // Lowered once here, as the lookup below compares codes exactly.
    std::string code = LowerName(geo.Code);
    // The country reader wins when both sources are set; with neither, no GeoIP filter is added.
    if (geo.Country) {
      auto reader = geo.Country;
      out.push_back([reader, code](const asio::ip::address& ip) {
        return geoIPFallbackMatch(ip, [&](const asio::ip::address& a) {
          for (const auto& c : reader->LookupCodes(a)) {
            if (c == code) return true;
          }
          return false;
        });
      });
    } else if (geo.List) {
      auto list = geo.List;
      out.push_back([list](const asio::ip::address& ip) {
        return geoIPFallbackMatch(ip, [&](const asio::ip::address& a) { return list->Match(a); });
      });
    }
  }
  if (!filter.IPCIDR.empty()) {
    // Copied into the closure, because the filter outlives the configuration reference passed in.
    auto prefixes = filter.IPCIDR;
    out.push_back([prefixes](const asio::ip::address& ip) {
      for (const auto& p : prefixes) {
        if (p.Contains(ip)) return true;
      }
      return false;
    });
  }
  return out;
}

std::vector<DomainFilter> makeDomainFilters(const config::FallbackFilter& filter) {
  std::vector<DomainFilter> out;
  if (filter.Domain) {
    auto trie = filter.Domain;
    // The trie is used only for membership; the value stored under the name is ignored.
    out.push_back([trie](std::string_view host) { return trie->Search(host) != nullptr; });
  }
  for (const auto& site : filter.GeoSite) {
    if (site) out.push_back([site](std::string_view host) { return site->Match(host); });
  }
  return out;
}

// The configuration's pool moved onto the cache file, same range.
std::shared_ptr<fakeip::Pool> persistentPool(const std::shared_ptr<fakeip::Pool>& pool, bool v6) {
  if (!pool) return pool;
  auto file = cachefile::Default(config::HomeDir());
  if (!file) {
    log::warning(fmt::format("[CacheFile] open failed, fake-ip pool kept in memory: {}", file.error().message()));
    return pool;
  }
  // Only the range and the store are set, so the other options keep their defaults. A failure here
  // or above falls back to the given pool and never fails Install.
  fakeip::PoolOptions options;
  options.ipNet = pool->IPNet();
  options.persistent = (*file)->FakeIPStore(v6);
  auto persistent = fakeip::Pool::New(options);
  if (!persistent) {
    log::warning(fmt::format("[CacheFile] fake-ip store: {}", persistent.error().message()));
    return pool;
  }
  return *persistent;
}

}  // namespace

std::vector<ClientPtr> makeClients(const std::vector<config::NameServer>& servers, resolver::ResolverPtr hostResolver) {
  std::vector<ClientPtr> out;
  for (const auto& server : servers) {
    // Each client gets the same host resolver. The result keeps the configured order and may be
    // empty, which callers must expect.
    auto client = MakeClient(server, hostResolver);
    if (!client) {
      log::warning(fmt::format("[DNS] skip nameserver {}: {}", server.Addr, client.error().message()));
      continue;
    }
    out.push_back(std::move(*client));
  }
  return out;
}

std::shared_ptr<const Installed> Install(const config::Config& cfg, std::shared_ptr<const Installed> previous) {
  const auto& d = cfg.DNS;
  if (!d.Enable) {
    Uninstall();
    return nullptr;
  }
  const bool ipv6 = cfg.General.IPv6 && d.IPv6;
  const std::size_t cacheSize = d.CacheMaxSize > 0 ? static_cast<std::size_t>(d.CacheMaxSize) : 0;
  const CacheAlgorithm cacheAlgorithm = ParseCacheAlgorithm(d.CacheAlgorithm);
  const std::chrono::milliseconds ipv6Wait(d.IPv6Timeout);

  auto state = std::make_shared<Installed>();
  {
    ResolverOptions options;
    options.main = makeClients(d.DefaultNameserver, resolver::systemResolver());
    options.ipv6 = ipv6;
    options.ipv6Wait = ipv6Wait;
    options.cacheSize = cacheSize;
    options.cacheAlgorithm = cacheAlgorithm;
    state->defaultResolver = Resolver::New(std::move(options));
  }
  const resolver::ResolverPtr serverNames = state->defaultResolver;
  auto mainPolicy = makePolicy(d.NameServerPolicy, serverNames);
  {
    ResolverOptions options;
    options.main = makeClients(d.NameServer, serverNames);
    options.fallback = makeClients(d.Fallback, serverNames);
    options.fallbackIPFilters = makeIPFilters(d.FallbackFilter);
    options.fallbackDomainFilters = makeDomainFilters(d.FallbackFilter);
    options.fallbackLazy = d.FallbackLazyQuery;
    options.policy = mainPolicy;
    options.ipv6 = ipv6;
    options.ipv6Wait = ipv6Wait;
    options.cacheSize = cacheSize;
    options.cacheAlgorithm = cacheAlgorithm;
    state->main = Resolver::New(std::move(options));
  }
  state->proxyServer = state->main;
  if (!d.ProxyServerNameserver.empty()) {
    ResolverOptions options;
    options.main = makeClients(d.ProxyServerNameserver, serverNames);
    options.policy = makePolicy(d.ProxyServerPolicy, serverNames);
    options.ipv6 = ipv6;
    options.ipv6Wait = ipv6Wait;
    options.cacheSize = cacheSize;
    options.cacheAlgorithm = cacheAlgorithm;
    auto r = Resolver::New(std::move(options));
    if (r->Invalid()) state->proxyServer = r;
  }
  state->direct = state->main;
  if (!d.DirectNameServer.empty()) {
    ResolverOptions options;
    options.main = makeClients(d.DirectNameServer, serverNames);
    if (d.DirectFollowPolicy) options.policy = mainPolicy;
    options.ipv6 = ipv6;
    options.ipv6Wait = ipv6Wait;
    options.cacheSize = cacheSize;
    options.cacheAlgorithm = cacheAlgorithm;
    auto r = Resolver::New(std::move(options));
    if (r->Invalid()) state->direct = r;
  }

  EnhancerOptions enhancerOptions;
  enhancerOptions.mode = d.EnhancedMode;
  enhancerOptions.ipv6 = ipv6;
  enhancerOptions.useHosts = d.UseHosts;
  enhancerOptions.pool4 = d.FakeIPRange;
  enhancerOptions.pool6 = d.FakeIPRange6;
  if (cfg.Profile.StoreFakeIP && d.EnhancedMode == DNSMode::FakeIP) {
    enhancerOptions.pool4 = persistentPool(d.FakeIPRange, false);
    enhancerOptions.pool6 = persistentPool(d.FakeIPRange6, true);
  }
  enhancerOptions.skipper = d.FakeIPSkipper;
  enhancerOptions.fakeIPTTL = d.FakeIPTTL;
  state->enhancer = std::make_shared<Enhancer>(std::move(enhancerOptions));
  if (!previous) previous = gCurrent.load();
  if (previous && previous->enhancer) state->enhancer->PatchFrom(*previous->enhancer);

  state->service = std::make_shared<Service>(state->main, state->enhancer, d.UseHosts ? cfg.Hosts : nullptr);

  resolver::SetDefaultResolver(state->main);
  resolver::SetProxyServerHostResolver(state->proxyServer);
  resolver::SetDirectHostResolver(state->direct);
  gUseSystemHosts.store(d.UseSystemHosts);
  std::shared_ptr<const Installed> installed = state;
  gCurrent.store(installed);
  ReCreateServer(d.Listen, state->service);
  return installed;
}

void Uninstall() {
  resolver::SetDefaultResolver(nullptr);
  resolver::SetProxyServerHostResolver(nullptr);
  resolver::SetDirectHostResolver(nullptr);
  // Drops only this reference; whoever still holds a result of Current() keeps those objects alive
  // until done.
  gCurrent.store(nullptr);
  ReCreateServer("", nullptr);
}

std::shared_ptr<const Installed> Current() { return gCurrent.load(); }
bool UseSystemHosts() { return gUseSystemHosts.load(); }

void StoreFakePoolState() {
  // Loaded once into a local, so a concurrent Install cannot destroy the enhancer while its pools
  // are being saved.
  if (auto current = gCurrent.load(); current && current->enhancer) current->enhancer->StoreFakePoolState();
}

}  // namespace velmora::engine::dns
