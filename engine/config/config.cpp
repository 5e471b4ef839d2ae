#include "engine/config/config.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outbound/parser.h"
#include "engine/adapter/outboundgroup/parser.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/healthcheck.h"
#include "engine/config/providers.h"
#include "engine/adapter/proxy.h"
#include "engine/component/geodata/geodata.h"
#include "engine/config/home.h"
#include "engine/config/interfaces.h"
#include "engine/rules/parser.h"
#include "engine/rules/rule_list.h"
#include "engine/rules/wrapper/wrapper.h"

namespace velmora::engine::config {

namespace fs = std::filesystem;

namespace {

std::mutex& uaMutex() {
  static std::mutex mu;
  return mu;
}
std::string& uaValue() {
  static std::string ua = fmt::format("orvix.prime/{}", kEngineVersion);
  return ua;
}

std::string joinNames(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

// The running engine sees the document's general settings while the later steps load
// geodata and make downloads, and gets its own back however the parse ends.
class TemporaryGeneral {
 public:
  explicit TemporaryGeneral(const General& general) {
    auto& store = geodata::Store::Global();
    saved_ = store.CurrentSettings();
    savedUA_ = GlobalUserAgent();
    geodata::Settings next = saved_;
    next.geodataMode = general.GeodataMode;
    if (!general.GeoXUrl.GeoIp.empty()) next.urls.geoip = general.GeoXUrl.GeoIp;
    if (!general.GeoXUrl.Mmdb.empty()) next.urls.mmdb = general.GeoXUrl.Mmdb;
    if (!general.GeoXUrl.ASN.empty()) next.urls.asn = general.GeoXUrl.ASN;
    if (!general.GeoXUrl.GeoSite.empty()) next.urls.geosite = general.GeoXUrl.GeoSite;
    changedStore_ = next.geodataMode != saved_.geodataMode || next.urls.geoip != saved_.urls.geoip ||
                    next.urls.mmdb != saved_.urls.mmdb || next.urls.asn != saved_.urls.asn ||
                    next.urls.geosite != saved_.urls.geosite;
    // Configure() with the same home directory keeps what the store opened; only real
    // changes are applied, so repeated loads reuse the databases.
    if (changedStore_) store.Configure(next);
    SetGlobalUserAgent(general.GlobalUA);
  }
  ~TemporaryGeneral() {
    if (changedStore_) geodata::Store::Global().Configure(saved_);
    SetGlobalUserAgent(savedUA_);
  }
  TemporaryGeneral(const TemporaryGeneral&) = delete;
  TemporaryGeneral& operator=(const TemporaryGeneral&) = delete;

 private:
  geodata::Settings saved_;
  std::string savedUA_;
  bool changedStore_ = false;
};

Result<std::vector<inbound::Prefix>> parsePrefixes(const std::vector<std::string>& texts, std::string_view key) {
  std::vector<inbound::Prefix> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto prefix = inbound::Prefix::parse(texts[i]);
    if (!prefix) return failf("{}[{}]: invalid prefix {}: {}", key, i, texts[i], prefix.error().message());
    out.push_back(*prefix);
  }
  return out;
}

Result<General> parseGeneral(const RawConfig& raw) {
  General g;
  auto& in = g.Inbound;
  in.Port = raw.Port;
  in.SocksPort = raw.SocksPort;
  in.RedirPort = raw.RedirPort;
  in.TProxyPort = raw.TProxyPort;
  in.MixedPort = raw.MixedPort;
  in.AllowLan = raw.AllowLan;
  in.BindAddress = raw.BindAddress;
  in.InboundTfo = raw.InboundTfo;
  in.InboundMPTCP = raw.InboundMPTCP;
  auto allowed = parsePrefixes(raw.LanAllowedIPs, "lan-allowed-ips");
  if (!allowed) return std::unexpected(allowed.error());
  in.LanAllowedIPs = std::move(*allowed);
  auto disallowed = parsePrefixes(raw.LanDisAllowedIPs, "lan-disallowed-ips");
  if (!disallowed) return std::unexpected(disallowed.error());
  in.LanDisAllowedIPs = std::move(*disallowed);
  auto skip = parsePrefixes(raw.SkipAuthPrefixes, "skip-auth-prefixes");
  if (!skip) return std::unexpected(skip.error());
  in.SkipAuthPrefixes = std::move(*skip);
  for (int port : {raw.Port, raw.SocksPort, raw.RedirPort, raw.TProxyPort, raw.MixedPort})
    if (port < 0 || port > 65535) return failf("invalid port {}: must be between 0 and 65535", port);

  g.Mode = raw.Mode;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.Interface = raw.InterfaceName;
  g.RoutingMark = raw.RoutingMark;
  g.GeoXUrl = raw.GeoXUrl;
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.ETagSupport = raw.ETagSupport;
  g.GlobalUA = raw.GlobalUA;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  if (!raw.GlobalClientFingerprint.empty())
    log::error(
        "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` directly on the "
        "proxy instead");
  return g;
}

// A relative name that stays where it is put: no root, no "..", nothing empty.
bool isLocalName(const std::string& name) {
  if (name.empty()) return false;
  fs::path p(name);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  for (const auto& part : p.lexically_normal())
    if (part == "..") return false;
  // Windows reads '\' as a separator even where this build does not.
  if (name.find("..\\") != std::string::npos || name.find("\\..") != std::string::npos || name == "..") return false;
  return true;
}

Result<Controller> parseController(const RawConfig& raw) {
  Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.Secret = raw.Secret;
  c.Cors = raw.ExternalControllerCors;
  if (!raw.ExternalUI.empty()) {
    fs::path ui = ResolvePath(raw.ExternalUI);
    if (!IsSafePath(ui))
      return failf("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: {}", ui.string(),
                   AllowedPathsText());
    c.ExternalUI = ui.string();
  }
  if (!raw.ExternalUIName.empty()) {
    if (!isLocalName(raw.ExternalUIName)) return failf("external UI name is not local: {}", raw.ExternalUIName);
    c.ExternalUIName = raw.ExternalUIName;
  }
  return c;
}

// A key of a mapping, or a null node. Looking a missing key up in a const node gives an
// invalid node whose type cannot even be asked for.
YAML::Node child(const YAML::Node& map, const char* key) {
  if (!map.IsDefined() || !map.IsMap()) return YAML::Node();
  YAML::Node n = map[key];
  return n.IsDefined() ? n : YAML::Node();
}

std::string scalarOr(const YAML::Node& map, const char* key) {
  auto n = child(map, key);
  return n.IsScalar() ? n.Scalar() : std::string();
}

struct ParsedProxies {
  ProxyMap proxies;
  provider::ProviderMap providers;
};

Result<ParsedProxies> parseProxies(const RawConfig& raw, asio::any_io_executor executor,
                                   const ProxyLookupTable& lookupTable) {
  ParsedProxies out;
  auto& proxies = out.proxies;
  auto& providers = out.providers;
  for (auto& builtin : outbound::BuiltinProxies()) {
    std::string name = builtin->Name();
    proxies.emplace(std::move(name), std::move(builtin));
  }
  const outbound::ProxyLookup lookup = lookupTable.lookup();
  std::vector<std::string> globalNames{"DIRECT", "REJECT"};
  std::vector<std::string> allProxies;
  allProxies.reserve(raw.Proxy.size());
  globalNames.reserve(raw.Proxy.size() + raw.ProxyGroup.size() + 2);

  for (std::size_t idx = 0; idx < raw.Proxy.size(); ++idx) {
    auto proxy = outbound::ParseProxy(raw.Proxy[idx], {}, lookup);
    if (!proxy) return failf("proxy {}: {}", idx, proxy.error().message());
    const std::string& name = (*proxy)->Name();
    if (proxies.contains(name)) return failf("proxy {} is the duplicate name", name);
    globalNames.push_back(name);
    allProxies.push_back(name);
    proxies.emplace(name, std::move(*proxy));
  }

  bool hasGlobal = false;
  for (std::size_t idx = 0; idx < raw.ProxyGroup.size(); ++idx) {
    const auto& group = raw.ProxyGroup[idx];
    std::string name = scalarOr(group, "name");
    if (name.empty()) return failf("proxy group {}: missing name", idx);
    if (name == "GLOBAL") hasGlobal = true;
    globalNames.push_back(std::move(name));
  }

  auto sorted = proxyGroupsDagSort(raw.ProxyGroup);
  if (!sorted) return std::unexpected(sorted.error());

  std::vector<std::string> allProviders;
  for (const auto& [name, entry] : raw.ProxyProvider) {
    if (name == "default") return failf("can not defined a provider called `{}`", name);
    auto built = parseProxyProvider(name, entry, lookupTable.lookup());
    if (!built) return failf("parse proxy provider {} error: {}", name, built.error().message());
    providers[name] = std::move(*built);
    allProviders.push_back(name);
  }

  for (std::size_t idx = 0; idx < sorted->size(); ++idx) {
    const auto& entry = (*sorted)[idx];
    std::string name = scalarOr(entry, "name");
    if (proxies.contains(name)) return failf("proxy group {}: the duplicate name", name);
    auto group = outboundgroup::ParseProxyGroup(entry, proxies, providers, allProxies, allProviders, executor);
    if (!group) return failf("proxy group[{}]: {}", idx, group.error().message());
    proxies.emplace(name, adapter::NewProxy(std::move(*group)));
  }

  std::vector<ProxyPtr> members;
  members.reserve(globalNames.size());
  for (const auto& name : globalNames) {
    auto it = proxies.find(name);
    if (it == proxies.end()) continue;
    auto type = it->second->Type();
    if (type == AdapterType::Pass || type == AdapterType::PassRule) continue;
    members.push_back(it->second);
  }
  provider::HealthCheckOption check;
  check.timeoutMs = provider::kDefaultTestTimeoutMs;
  check.lazy = true;
  auto hc = provider::HealthCheck::create(members, check);
  auto defaultProvider = provider::CompatibleProvider::create("default", members, std::move(hc));
  if (!defaultProvider) return failf("new GLOBAL proxy group error: {}", defaultProvider.error().message());
  providers["default"] = *defaultProvider;

  if (!hasGlobal) {
    outboundgroup::GroupBaseOption option;
    option.name = "GLOBAL";
    option.type = AdapterType::Selector;
    option.providers.push_back(*defaultProvider);
    option.emptyFallback = proxies.at("COMPATIBLE");
    option.executor = executor;
    auto global = outboundgroup::Selector::create(std::move(option), false, std::string(), std::string());
    if (!global) return failf("new GLOBAL proxy group error: {}", global.error().message());
    proxies["GLOBAL"] = adapter::NewProxy(std::move(*global));
  }

  if (auto valid = validateDialerProxies(proxies); !valid) return std::unexpected(valid.error());
  return out;
}

Result<std::vector<Listener>> parseListeners(const RawConfig& raw) {
  std::vector<Listener> out;
  std::unordered_set<std::string> names;
  for (std::size_t idx = 0; idx < raw.Listeners.size(); ++idx) {
    const auto& entry = raw.Listeners[idx];
    if (!entry.IsMap()) return failf("listener {}: entry is not a mapping", idx);
    Listener l;
    l.Name = scalarOr(entry, "name");
    l.Type = scalarOr(entry, "type");
    if (l.Name.empty()) return failf("listener {}: missing name", idx);
    if (l.Type.empty()) return failf("listener {}: missing type", idx);
    std::string port = scalarOr(entry, "port");
    if (!port.empty()) {
      int value = 0;
      if (!YAML::convert<int>::decode(child(entry, "port"), value) || value < 0 || value > 65535)
        return failf("listener {}: invalid port {}", idx, port);
      l.Port = value;
    }
    if (!names.insert(l.Name).second) return failf("listener {} is the duplicate name", l.Name);
    log::warning(fmt::format("listener {} (type {}) is kept but not opened: this client opens only its mixed listener",
                             l.Name, l.Type));
    l.Options = entry;
    out.push_back(std::move(l));
  }
  return out;
}

// `names` answers contains(name) for the names of the proxy table: the table itself, or
// the names it is known to get.
template <class Names>
Result<std::vector<RulePtr>> parseRuleLines(const std::vector<std::string>& lines, const Names& proxies,
                                            const std::shared_ptr<rules::SubRuleMap>& subRules,
                                            const rules::RuleProviderMap& ruleProviders, std::string_view label) {
  std::vector<RulePtr> out;
  out.reserve(lines.size());
  const bool topLevel = label == "rules";
  std::shared_ptr<const rules::SubRuleMap> constSubRules = subRules;
  for (std::size_t idx = 0; idx < lines.size(); ++idx) {
    const std::string& line = lines[idx];
    auto payload = rules::ParseRulePayload(line, true);
    if (payload.target.empty()) return failf("{}[{}] [{}] error: format invalid", label, idx, line);
    if (!proxies.contains(payload.target)) {
      if (payload.type != "SUB-RULE")
        return failf("{}[{}] [{}] error: proxy [{}] not found", label, idx, line, payload.target);
      if (!subRules || !subRules->contains(payload.target))
        return failf("{}[{}] [{}] error: sub-rule [{}] not found", label, idx, line, payload.target);
    }
    auto rule = rules::ParseRule(payload.type, payload.payload, payload.target, payload.params, constSubRules);
    if (!rule) return failf("{}[{}] [{}] error: {}", label, idx, line, rule.error().message());
    for (const auto& name : (*rule)->ProviderNames())
      if (!ruleProviders.contains(name))
        return failf("{}[{}] [{}] error: rule set [{}] not found", label, idx, line, name);
    if (topLevel)
      out.push_back(std::make_shared<rules::RuleWrapper>(std::move(*rule)));
    else
      out.push_back(std::move(*rule));
  }
  return out;
}

template <class Names>
Result<std::shared_ptr<rules::SubRuleMap>> parseSubRules(const RawConfig& raw, const Names& proxies,
                                                         const rules::RuleProviderMap& ruleProviders) {
  auto subRules = std::make_shared<rules::SubRuleMap>();
  for (const auto& [name, lines] : raw.SubRules) {
    if (name.empty()) return fail("sub-rule name is empty");
    subRules->emplace(name, std::vector<RulePtr>{});
  }
  for (const auto& [name, lines] : raw.SubRules) {
    auto parsed = parseRuleLines(lines, proxies, subRules, ruleProviders, fmt::format("sub-rules[{}]", name));
    if (!parsed) return std::unexpected(parsed.error());
    (*subRules)[name] = std::move(*parsed);
  }

  // Depth-first over SUB-RULE targets; `path` is the chain of lists being walked.
  std::vector<std::string> path;
  std::function<Result<>(const std::string&)> walk = [&](const std::string& name) -> Result<> {
    path.push_back(name);
    const auto& list = subRules->at(name);
    for (std::size_t idx = 0; idx < list.size(); ++idx) {
      if (list[idx]->RuleType() != RuleType::SubRules) continue;
      const std::string& target = list[idx]->Adapter();
      if (!subRules->contains(target)) return failf("sub-rule[{}:{}] error: [{}] not found", idx, name, target);
      if (std::find(path.begin(), path.end(), target) != path.end()) {
        auto cycle = path;
        cycle.push_back(target);
        return failf("sub-rule error: circular references [{}]", joinNames(cycle, "->"));
      }
      if (auto r = walk(target); !r) return r;
    }
    path.pop_back();
    return {};
  };
  for (const auto& [name, lines] : raw.SubRules) {
    path.clear();
    if (auto r = walk(name); !r) return std::unexpected(r.error());
  }
  return subRules;
}

// The sub-rule lists and the rules, and the index the tunnel matches the rules with.
struct ParsedRules {
  std::optional<Error> error;
  std::shared_ptr<rules::SubRuleMap> subRules;
  std::vector<RulePtr> rules;
  std::shared_ptr<const rules::RuleList> index;
};

template <class Names>
ParsedRules parseAllRules(const RawConfig& raw, const Names& names, const rules::RuleProviderMap& ruleProviders) {
  ParsedRules out;
  auto subRules = parseSubRules(raw, names, ruleProviders);
  if (!subRules) {
    out.error = subRules.error();
    return out;
  }
  out.subRules = std::move(*subRules);
  auto parsed = parseRuleLines(raw.Rule, names, out.subRules, ruleProviders, "rules");
  if (!parsed) {
    out.error = parsed.error();
    return out;
  }
  out.rules = std::move(*parsed);
  out.index = std::make_shared<const rules::RuleList>(out.rules);
  return out;
}

// The names parseProxies gives the proxy table when it succeeds: the built-ins, every
// proxy's and group's name, and GLOBAL.
std::unordered_set<std::string> expectedProxyNames(const RawConfig& raw) {
  std::unordered_set<std::string> names;
  names.reserve(raw.Proxy.size() + raw.ProxyGroup.size() + 8);
  for (const auto& builtin : outbound::BuiltinProxies()) names.insert(builtin->Name());
  for (const auto& entry : raw.Proxy) names.insert(scalarOr(entry, "name"));
  for (const auto& entry : raw.ProxyGroup) names.insert(scalarOr(entry, "name"));
  names.insert("GLOBAL");
  return names;
}

bool sameNames(const std::unordered_set<std::string>& expected, const ProxyMap& proxies) {
  if (expected.size() != proxies.size()) return false;
  return std::all_of(proxies.begin(), proxies.end(), [&](const auto& entry) { return expected.contains(entry.first); });
}

// Below this many lines the rules are parsed in line, after the proxies.
constexpr std::size_t kParallelRuleLines = 512;

Result<Tun> parseTun(const RawTun& raw, const DNSConfig& dns) {
  Tun t;
  t.Enable = raw.Enable;
  t.Device = raw.Device;
  t.Stack = raw.Stack;
  t.DNSHijack = raw.DNSHijack;
  t.AutoRoute = raw.AutoRoute;
  t.AutoDetectInterface = raw.AutoDetectInterface;
  t.MTU = raw.MTU;
  t.GSO = raw.GSO;
  t.GSOMaxSize = raw.GSOMaxSize;
  t.StrictRoute = raw.StrictRoute;
  t.EndpointIndependentNat = raw.EndpointIndependentNat;
  t.UDPTimeout = raw.UDPTimeout;
  t.RecvMsgX = raw.RecvMsgX;
  t.SendMsgX = raw.SendMsgX;
  t.ProcessorsPerChannel = raw.ProcessorsPerChannel;
  auto v6 = parsePrefixes(raw.Inet6Address, "tun.inet6-address");
  if (!v6) return std::unexpected(v6.error());
  t.Inet6Address = std::move(*v6);
  auto route = parsePrefixes(raw.RouteAddress, "tun.route-address");
  if (!route) return std::unexpected(route.error());
  t.RouteAddress = std::move(*route);
  auto exclude = parsePrefixes(raw.RouteExcludeAddress, "tun.route-exclude-address");
  if (!exclude) return std::unexpected(exclude.error());
  t.RouteExcludeAddress = std::move(*exclude);
  // The adapter takes the pool's gateway side: a /30 around the range's first address.
  inbound::Prefix address;
  address.base = dns.FakeIPNetwork ? dns.FakeIPNetwork->base : asio::ip::make_address("198.18.0.1");
  address.bits = 30;
  t.Inet4Address = {address};
  t.Raw = raw;
  return t;
}

Result<std::vector<TunnelEntry>> parseTunnels(const std::vector<YAML::Node>& entries, const ProxyMap& proxies) {
  std::vector<TunnelEntry> out;
  for (const auto& entry : entries) {
    TunnelEntry t;
    if (entry.IsScalar()) {
      // "tcp/udp,127.0.0.1:6553,114.114.114.114:53[,proxy]"
      std::vector<std::string> parts;
      std::string text = entry.Scalar();
      std::size_t start = 0;
      while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        part.erase(0, part.find_first_not_of(' '));
        part.erase(part.find_last_not_of(' ') + 1);
        parts.push_back(part);
        start = end + 1;
      }
      if (parts.size() != 3 && parts.size() != 4) return failf("invalid tunnel config {}", text);
      std::size_t s = 0;
      while (s <= parts[0].size()) {
        auto e = parts[0].find('/', s);
        if (e == std::string::npos) e = parts[0].size();
        t.Network.push_back(parts[0].substr(s, e - s));
        s = e + 1;
      }
      t.Address = parts[1];
      t.Target = parts[2];
      if (parts.size() == 4) t.Proxy = parts[3];
    } else if (entry.IsMap()) {
      auto network = child(entry, "network");
      if (network.IsSequence()) {
        for (const auto& n : network)
          if (n.IsScalar()) t.Network.push_back(n.Scalar());
      } else if (network.IsScalar()) {
        t.Network.push_back(network.Scalar());
      }
      t.Address = scalarOr(entry, "address");
      t.Target = scalarOr(entry, "target");
      t.Proxy = scalarOr(entry, "proxy");
    } else {
      return fail("invalid tunnel config: entry is neither a text nor a mapping");
    }
    for (const auto& n : t.Network)
      if (n != "tcp" && n != "udp") return failf("invalid tunnel network {}", n);
    if (t.Network.empty() || t.Address.empty() || t.Target.empty())
      return fail("invalid tunnel config: network, address and target are required");
    if (!t.Proxy.empty() && !proxies.contains(t.Proxy)) return failf("tunnel proxy {} not found", t.Proxy);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::string GlobalUserAgent() {
  std::lock_guard lock(uaMutex());
  return uaValue();
}

void SetGlobalUserAgent(std::string ua) {
  std::lock_guard lock(uaMutex());
  uaValue() = std::move(ua);
}

Result<std::vector<YAML::Node>> proxyGroupsDagSort(const std::vector<YAML::Node>& groups) {
  struct GraphNode {
    std::size_t index;  // into groups
    int inDegree = 0;
    std::vector<std::string> members;
  };
  std::vector<std::string> order;
  std::unordered_map<std::string, GraphNode> graph;
  graph.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& entry = groups[i];
    std::string name = scalarOr(entry, "name");
    if (graph.contains(name)) return failf("ProxyGroup {}: duplicate group name", name);
    GraphNode node{i, 0, {}};
    auto members = child(entry, "proxies");
    if (!members.IsNull()) {
      if (!members.IsSequence()) return failf("ProxyGroup {}: {}", name, "proxies must be a list of names");
      for (const auto& m : members) {
        if (!m.IsScalar()) return failf("ProxyGroup {}: {}", name, "proxies must be a list of names");
        node.members.push_back(m.Scalar());
      }
    }
    graph.emplace(name, std::move(node));
    order.push_back(std::move(name));
  }
  for (const auto& name : order)
    for (const auto& member : graph.at(name).members)
      if (auto it = graph.find(member); it != graph.end()) ++it->second.inDegree;

  std::deque<std::string> queue;
  for (const auto& name : order)
    if (graph.at(name).inDegree == 0) queue.push_back(name);
  std::vector<YAML::Node> sorted(groups.size());
  std::size_t tail = groups.size();
  std::unordered_set<std::string> placed;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto& node = graph.at(name);
    sorted[--tail] = groups[node.index];
    placed.insert(name);
    for (const auto& member : node.members) {
      auto it = graph.find(member);
      if (it == graph.end()) continue;
      if (--it->second.inDegree == 0) queue.push_back(member);
    }
  }
  if (tail != 0) {
    // What is left holds the loop and the groups only the loop leads to; peel off those
    // that list nothing left over until only the loop itself remains.
    std::unordered_set<std::string> left;
    for (const auto& name : order)
      if (!placed.contains(name)) left.insert(name);
    for (bool changed = true; changed;) {
      changed = false;
      for (auto it = left.begin(); it != left.end();) {
        const auto& members = graph.at(*it).members;
        bool leadsOn =
            std::any_of(members.begin(), members.end(), [&](const std::string& m) { return left.contains(m); });
        if (!leadsOn) {
          it = left.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
    }
    std::vector<std::string> loop;
    for (const auto& name : order)
      if (left.contains(name)) loop.push_back(name);
    return failf("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]", joinNames(loop, " "));
  }
  return sorted;
}

Result<> validateDialerProxies(const ProxyMap& proxies) {
  std::vector<std::string> names;
  names.reserve(proxies.size());
  for (const auto& [name, proxy] : proxies) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::unordered_set<std::string> verified;
  for (const auto& start : names) {
    if (verified.contains(start)) continue;
    std::vector<std::string> chain;
    std::string current = start;
    while (true) {
      auto it = proxies.find(current);
      std::string dialer = it->second->ProxyInfo().DialerProxy;
      if (dialer.empty() || verified.contains(current)) break;
      if (!proxies.contains(dialer)) return failf("proxy [{}] dialer-proxy [{}] not found", current, dialer);
      chain.push_back(current);
      if (std::find(chain.begin(), chain.end(), dialer) != chain.end())
        return failf("proxy [{}] has circular dialer-proxy dependency", start);
      current = dialer;
    }
    for (auto& name : chain) verified.insert(std::move(name));
    verified.insert(start);
  }
  return {};
}

Result<std::vector<RulePtr>> parseRules(const std::vector<std::string>& lines, const ProxyMap& proxies,
                                        const std::shared_ptr<rules::SubRuleMap>& subRules,
                                        const rules::RuleProviderMap& ruleProviders, std::string_view label) {
  return parseRuleLines(lines, proxies, subRules, ruleProviders, label);
}

bool verifyIP6() {
  if (EnvTrue("SKIP_SYSTEM_IPV6_CHECK")) return true;
  auto list = ListInterfaceAddresses();
  if (!list) return true;
  for (const auto& entry : *list) {
    if (!entry.address.is_v6() || entry.loopback) continue;
    auto bytes = entry.address.to_v6().to_bytes();
    // 2000::/3 is all the global unicast space there is.
    if ((bytes[0] & 0xE0) == 0x20) return true;
  }
  return false;
}

std::function<std::optional<tunnel::HostsAnswer>(std::string_view, bool)> Config::HostsFunction() const {
  return [hosts = Hosts](std::string_view host, bool followAlias) -> std::optional<tunnel::HostsAnswer> {
    if (!hosts) return std::nullopt;
    auto value = hosts->Lookup(host, followAlias);
    if (!value) return std::nullopt;
    tunnel::HostsAnswer answer;
    if (value->IsDomain)
      answer.alias = value->Domain;
    else
      answer.addresses = value->IPs;
    return answer;
  };
}

namespace {
Result<std::unique_ptr<Config>> parseRawConfig(RawConfig& raw, asio::any_io_executor executor);
}  // namespace

Result<std::unique_ptr<Config>> ParseRawConfig(RawConfig& raw, asio::any_io_executor executor) {
  // The builders read YAML nodes of any shape; a shape one of them did not expect is this
  // document's error, never the daemon's end.
  try {
    return parseRawConfig(raw, std::move(executor));
  } catch (const YAML::Exception& e) {
    return failf("unexpected document structure: {}", e.what());
  } catch (const std::exception& e) {
    return failf("unexpected document structure: {}", e.what());
  }
}

namespace {
Result<std::unique_ptr<Config>> parseRawConfig(RawConfig& raw, asio::any_io_executor executor) {
  log::info("Start initial configuration in progress");
  const auto started = std::chrono::steady_clock::now();
  auto cfg = std::make_unique<Config>();

  auto general = parseGeneral(raw);
  if (!general) return std::unexpected(general.error());
  cfg->General = std::move(*general);
  TemporaryGeneral temporary(cfg->General);

  auto controller = parseController(raw);
  if (!controller) return std::unexpected(controller.error());
  cfg->Controller = std::move(*controller);

  cfg->Experimental = raw.Experimental;
  cfg->IPTables = raw.IPTables;
  cfg->NTP = raw.NTP;
  cfg->Profile = raw.Profile;
  cfg->TLS = raw.TLS;

  // The rules need only the names of the proxy table, which the document already gives:
  // a long list is parsed and indexed on a second thread while the proxies are built. The
  // errors are still reported in the order of the steps; should the table's names turn
  // out different from the expected ones, the rules are parsed again against the table.
  std::size_t ruleLines = raw.Rule.size();
  for (const auto& [name, lines] : raw.SubRules) ruleLines += lines.size();
  const std::unordered_set<std::string> expectedNames =
      ruleLines >= kParallelRuleLines ? expectedProxyNames(raw) : std::unordered_set<std::string>{};
  // Rule providers only name their lists here (nothing is read before the configuration
  // is applied), and the rules check their names: they are built first, and an error is
  // reported at its own step below.
  ProxyLookupTable lookupTable;
  std::optional<Error> ruleProviderError;
  for (const auto& [name, entry] : raw.RuleProvider) {
    auto built = parseRuleProvider(name, entry, lookupTable.lookup());
    if (!built) {
      ruleProviderError = Error(fmt::format("parse rule provider {} error: {}", name, built.error().message()));
      break;
    }
    cfg->RuleProviders[name] = std::move(*built);
  }
  const rules::RuleProviderMap& ruleProviders = cfg->RuleProviders;
  std::future<ParsedRules> early;
  if (ruleLines >= kParallelRuleLines) {
    early = std::async(std::launch::async, [&raw, &expectedNames, &ruleProviders] {
      return parseAllRules(raw, expectedNames, ruleProviders);
    });
  }

  auto proxies = parseProxies(raw, executor, lookupTable);
  if (!proxies) return std::unexpected(proxies.error());
  lookupTable.fill(proxies->proxies);
  cfg->Proxies = std::move(proxies->proxies);
  cfg->Providers = std::move(proxies->providers);

  auto listeners = parseListeners(raw);
  if (!listeners) return std::unexpected(listeners.error());
  cfg->Listeners = std::move(*listeners);

  log::info(fmt::format("Geodata Loader mode: {}", raw.GeodataLoader));
  log::info(
      fmt::format("Geosite Matcher implementation: {}", raw.GeositeMatcher.empty() ? "default" : raw.GeositeMatcher));

  if (ruleProviderError) {
    if (early.valid()) early.wait();
    return std::unexpected(*ruleProviderError);
  }

  ParsedRules parsed;
  const bool parsedEarly = early.valid();
  if (parsedEarly) parsed = early.get();
  if (!parsedEarly || !sameNames(expectedNames, cfg->Proxies)) parsed = parseAllRules(raw, cfg->Proxies, ruleProviders);
  if (parsed.error) return std::unexpected(*parsed.error);
  cfg->SubRules = std::move(parsed.subRules);
  cfg->Rules = std::move(parsed.rules);
  cfg->RuleIndex = std::move(parsed.index);

  auto hosts = parseHosts(raw);
  if (!hosts) return std::unexpected(hosts.error());
  cfg->Hosts = std::move(*hosts);

  if (!raw.IPv6 || !verifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }

  auto dns = parseDNS(raw, cfg->RuleProviders);
  if (!dns) return std::unexpected(dns.error());
  cfg->DNS = std::move(*dns);

  auto tun = parseTun(raw.Tun, cfg->DNS);
  if (!tun) return std::unexpected(tun.error());
  cfg->General.Inbound.Tun = std::move(*tun);

  cfg->General.Inbound.TuicServer = raw.TuicServer;
  for (std::size_t i = 0; i < raw.Authentication.size(); ++i) {
    const auto& entry = raw.Authentication[i];
    auto colon = entry.find(':');
    // The entry holds a password: name its position only.
    if (colon == std::string::npos || colon == 0) {
      log::warning(fmt::format("authentication[{}] is not user:password, skipped", i));
      continue;
    }
    cfg->Users.push_back(User{entry.substr(0, colon), entry.substr(colon + 1)});
  }

  auto tunnels = parseTunnels(raw.Tunnels, cfg->Proxies);
  if (!tunnels) return std::unexpected(tunnels.error());
  cfg->Tunnels = std::move(*tunnels);

  cfg->Sniffer = raw.Sniffer;

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info(fmt::format("Initial configuration complete, total time: {}ms", elapsed.count()));
  return cfg;
}
}  // namespace

}  // namespace velmora::engine::config
