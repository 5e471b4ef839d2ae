#include "engine/adapter/outboundgroup/parser.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/log.h"
#include "engine/common/text.h"
#include "velmora/settings.h"
#include "engine/adapter/outbound/structure.h"
#include "engine/adapter/outboundgroup/fallback.h"
#include "engine/adapter/outboundgroup/loadbalance.h"
#include "engine/adapter/outboundgroup/urltest.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/healthcheck.h"

namespace velmora::engine::outboundgroup {

namespace {

using outbound::StructDecoder;

// Seconds between health checks of a group's own provider when a testing group gives no interval.
constexpr std::uint32_t kDefaultInterval = 300;

struct GroupCommonOption {
  std::string name;
  std::string type;
  std::vector<std::string> proxies;
  std::vector<std::string> use;
  std::string url;
  std::uint32_t interval = 0;
  std::uint32_t timeout = 0;
  std::uint32_t maxFailedTimes = 0;
  bool lazy = true;
  bool disableUDP = false;
  std::string filter;
  std::string excludeFilter;
  std::string excludeType;
  std::string expectedStatus;
  bool includeAll = false;
  bool includeAllProxies = false;
  bool includeAllProviders = false;
  bool hidden = false;
  std::string icon;
  std::string emptyFallback;
};

Result<> decodeCommon(const StructDecoder& d, GroupCommonOption& o) {
  for (auto r : {d.field("name", o.name),
                 d.field("type", o.type),
                 d.field("proxies", o.proxies),
                 d.field("use", o.use),
                 d.field("url", o.url),
                 d.field("interval", o.interval),
                 d.field("timeout", o.timeout),
                 d.field("max-failed-times", o.maxFailedTimes),
                 d.field("lazy", o.lazy),
                 d.field("disable-udp", o.disableUDP),
                 d.field("filter", o.filter),
                 d.field("exclude-filter", o.excludeFilter),
                 d.field("exclude-type", o.excludeType),
                 d.field("expected-status", o.expectedStatus),
                 d.field("include-all", o.includeAll),
                 d.field("include-all-proxies", o.includeAllProxies),
                 d.field("include-all-providers", o.includeAllProviders),
                 d.field("hidden", o.hidden),
                 d.field("icon", o.icon),
                 d.field("empty-fallback", o.emptyFallback)})
    if (!r) return r;
  return {};
}

bool isGroup(const ProxyPtr& proxy) { return std::dynamic_pointer_cast<ProxyGroup>(proxy->Adapter()) != nullptr; }

}  // namespace

std::string DefaultTestURL() { return std::string(settings::kDelayTestUrl); }

Result<std::shared_ptr<ProxyGroup>> ParseProxyGroup(const YAML::Node& config, const ProxyMap& proxyMap,
                                                    provider::ProviderMap& providers,
                                                    const std::vector<std::string>& allProxies,
                                                    const std::vector<std::string>& allProviders,
                                                    asio::any_io_executor executor) {
  StructDecoder decoder(config);
  GroupCommonOption o;
  if (!decoder.mapOk() || !decodeCommon(decoder, o) || o.name.empty() || o.type.empty()) return fail("format error");
  const std::string& name = o.name;

  if (decoder.has("routing-mark"))
    log::error(fmt::format(
        "The group [{}] with routing-mark configuration was removed, please set it directly on the proxy instead",
        name));
  if (decoder.has("interface-name"))
    log::error(fmt::format(
        "The group [{}] with interface-name configuration was removed, please set it directly on the proxy instead",
        name));
  if (decoder.has("dialer-proxy"))
    log::error(fmt::format(
        "The group [{}] with dialer-proxy configuration is not allowed, please set it directly on the proxy instead",
        name));

  if (o.emptyFallback.empty()) o.emptyFallback = "COMPATIBLE";
  auto fallbackIt = proxyMap.find(o.emptyFallback);
  if (fallbackIt == proxyMap.end() || !fallbackIt->second || isGroup(fallbackIt->second))
    return failf("{}: empty fallback proxy '{}' not found", name, o.emptyFallback);
  const ProxyPtr emptyFallback = fallbackIt->second;

  if (o.includeAll) o.includeAllProxies = o.includeAllProviders = true;
  if (o.includeAllProviders) o.use = allProviders;
  if (o.includeAllProxies) {
    if (!o.filter.empty()) {
      auto expressions = compileFilters(o.filter);
      if (!expressions) return failWrap(name, expressions.error());
      for (const auto& proxyName : allProxies)
        for (const auto& e : *expressions)
          if (matches(*e, proxyName)) o.proxies.push_back(proxyName);
    } else {
      o.proxies.insert(o.proxies.end(), allProxies.begin(), allProxies.end());
    }
    if (o.proxies.empty() && o.use.empty()) o.proxies.push_back(o.emptyFallback);
  }
  if (o.proxies.empty() && o.use.empty()) return failf("{}: `use` or `proxies` missing", name);

  auto expected = parseUnsignedRanges<std::uint16_t>(o.expectedStatus);
  if (!expected) return failWrap(name, expected.error());
  std::string expectedText(trim(o.expectedStatus));
  if (expectedText.empty()) expectedText = "*";

  std::vector<provider::ProxyProviderPtr> groupProviders;
  // Registrations on shared providers wait until the group is built, so a group that
  // fails leaves them as they were.
  const bool registerUrl = !o.url.empty();
  const std::uint32_t registerInterval = o.interval;
  std::vector<provider::ProxyProviderPtr> used;
  if (!o.use.empty()) {
    for (const auto& providerName : o.use) {
      auto it = providers.find(providerName);
      if (it == providers.end() || !it->second) return failf("{}: '{}' not found", name, providerName);
      if (it->second->VehicleType() == provider::VehicleType::Compatible)
        return failf("{}: proxy group {} can't contains in `use`", name, providerName);
      used.push_back(it->second);
    }
    if (o.url.empty()) {
      for (const auto& p : used) {
        if (auto url = p->HealthCheckURL(); !url.empty()) {
          o.url = std::move(url);
          break;
        }
      }
      if (o.url.empty()) o.url = DefaultTestURL();
    }
  }

  std::shared_ptr<provider::CompatibleProvider> own;
  if (!o.proxies.empty()) {
    std::vector<ProxyPtr> members;
    members.reserve(o.proxies.size());
    for (const auto& proxyName : o.proxies) {
      auto it = proxyMap.find(proxyName);
      if (it == proxyMap.end() || !it->second) return failf("{}: '{}' not found", name, proxyName);
      members.push_back(it->second);
    }
    if (providers.contains(name)) return failf("{}: duplicate provider name", name);
    if (o.url.empty()) o.url = DefaultTestURL();
    if (o.type != "select" && o.type != "relay" && o.interval == 0) o.interval = kDefaultInterval;

    provider::HealthCheckOption check;
    check.url = o.url;
    check.timeoutMs = o.timeout;
    check.interval = std::chrono::seconds(o.interval);
    check.lazy = o.lazy;
    check.expected = *expected;
    auto hc = provider::HealthCheck::create(members, std::move(check));
    auto pd = provider::CompatibleProvider::create(name, std::move(members), std::move(hc));
    if (!pd) return failWrap(name, pd.error());
    own = *pd;
    groupProviders.push_back(own);
  }
  groupProviders.insert(groupProviders.end(), used.begin(), used.end());

  GroupBaseOption base;
  base.name = name;
  base.filter = o.filter;
  base.excludeFilter = o.excludeFilter;
  base.excludeType = o.excludeType;
  base.testTimeoutMs = o.timeout;
  base.maxFailedTimes = o.maxFailedTimes;
  base.providers = std::move(groupProviders);
  base.emptyFallback = emptyFallback;
  base.hidden = o.hidden;
  base.icon = o.icon;
  base.executor = executor;

  Result<std::shared_ptr<ProxyGroup>> group = fail("unsupported type");
  if (o.type == "relay") {
    return failf("unsupported type: The group [{}] with relay type was removed, please using dialer-proxy instead",
                 name);
  } else if (o.type == "select") {
    std::string defaultSelected;
    if (auto r = decoder.field("default-selected", defaultSelected); !r) return std::unexpected(r.error());
    auto g = Selector::create(std::move(base), o.disableUDP, o.url, std::move(defaultSelected));
    if (!g) return std::unexpected(g.error());
    group = *g;
  } else if (o.type == "fallback") {
    FallbackOption f;
    f.disableUDP = o.disableUDP;
    f.testUrl = o.url;
    f.expectedStatus = expectedText;
    f.expected = *expected;
    auto g = Fallback::create(std::move(base), std::move(f));
    if (!g) return std::unexpected(g.error());
    group = *g;
  } else if (o.type == "url-test") {
    URLTestOption u;
    if (auto r = decoder.field("tolerance", u.tolerance); !r) return std::unexpected(r.error());
    u.disableUDP = o.disableUDP;
    u.testUrl = o.url;
    u.expectedStatus = expectedText;
    u.expected = *expected;
    auto g = URLTest::create(std::move(base), std::move(u));
    if (!g) return std::unexpected(g.error());
    group = *g;
  } else if (o.type == "load-balance") {
    LoadBalanceOption l;
    if (auto r = decoder.field("strategy", l.strategy); !r) return std::unexpected(r.error());
    if (auto r = decoder.field("hash-key", l.hashKey); !r) return std::unexpected(r.error());
    l.disableUDP = o.disableUDP;
    l.testUrl = o.url;
    l.expectedStatus = expectedText;
    l.expected = *expected;
    auto g = LoadBalance::create(std::move(base), std::move(l));
    if (!g) return std::unexpected(g.error());
    group = *g;
  } else {
    return failf("unsupported type: {}", o.type);
  }

  if (own) providers[name] = own;
  if (registerUrl)
    for (const auto& p : used) p->RegisterHealthCheckTask(o.url, *expected, o.filter, registerInterval);
  return group;
}

Result<std::shared_ptr<Selector>> NewGlobalGroup(std::vector<ProxyPtr> members, ProxyPtr emptyFallback,
                                                 asio::any_io_executor executor) {
  // The default options carry no URL or interval. The "default" provider is held by the group
  // alone and is not put in any provider map, so that name cannot clash here.
  auto hc = provider::HealthCheck::create(members, {});
  auto pd = provider::CompatibleProvider::create("default", std::move(members), std::move(hc));
  if (!pd) return failWrap("GLOBAL", pd.error());
  GroupBaseOption base;
  base.name = "GLOBAL";
  base.providers.push_back(*pd);
  base.emptyFallback = std::move(emptyFallback);
  base.executor = std::move(executor);
  return Selector::create(std::move(base), false, std::string(), std::string());
}

}  // namespace velmora::engine::outboundgroup
