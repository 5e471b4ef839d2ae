// The proxy table: the built-ins, the proxies, the providers, the groups in the order
// their members need, GLOBAL; and the checks of group loops and dialer-proxy chains.
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outbound/parser.h"
#include "engine/adapter/outboundgroup/parser.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/healthcheck.h"
#include "engine/adapter/proxy.h"
#include "engine/config/parse_internal.h"

namespace velmora::engine::config {

namespace detail {

// Builds the map in stages, because a later stage looks up what an earlier one stored. The first
// failure is returned and whatever was built so far is dropped. Nothing here fills lookupTable; it
// just supplies the lookups that proxies and providers are built with.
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
  // Sets the member order of the default provider: DIRECT, REJECT, the proxies in document order,
  // then the groups in document order.
  std::vector<std::string> globalNames{"DIRECT", "REJECT"};
  std::vector<std::string> allProxies;
  allProxies.reserve(raw.Proxy.size());
  globalNames.reserve(raw.Proxy.size() + raw.ProxyGroup.size() + 2);

  for (std::size_t idx = 0; idx < raw.Proxy.size(); ++idx) {
    auto proxy = outbound::ParseProxy(raw.Proxy[idx], {}, lookup);
    if (!proxy) return failf("proxy {}: {}", idx, proxy.error().message());
    const std::string& name = (*proxy)->Name();
    // The built-ins are already in the map, so a proxy that takes a built-in's name is refused
    // here too.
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

  // A group is parsed against the proxies built so far, so the groups it lists have to come before
  // it.
  auto sorted = proxyGroupsDagSort(raw.ProxyGroup);
  if (!sorted) return std::unexpected(sorted.error());

  std::vector<std::string> allProviders;
  for (const auto& [name, entry] : raw.ProxyProvider) {
    // This key is reserved: the provider made from the members below is stored under it and would
    // replace the document's one.
    if (name == "default") return failf("can not defined a provider called `{}`", name);
    auto built = parseProxyProvider(name, entry, lookupTable.lookup());
    if (!built) return failf("parse proxy provider {} error: {}", name, built.error().message());
    providers[name] = std::move(*built);
    allProviders.push_back(name);
  }

  for (std::size_t idx = 0; idx < sorted->size(); ++idx) {
    const auto& entry = (*sorted)[idx];
    std::string name = scalarOr(entry, "name");
    // The sort has already refused two groups of one name, so a hit here means the group shares
    // its name with a proxy or a built-in.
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

  // Runs last because a dialer-proxy may name a group or GLOBAL, and the map is complete only now.
  if (auto valid = validateDialerProxies(proxies); !valid) return std::unexpected(valid.error());
  return out;
}

// Works out which keys parseProxies would give its map, without parsing a proxy or a group. GLOBAL
// is added unconditionally because parseProxies makes that group when the document has none; the
// set absorbs the repeat when it has one.
std::unordered_set<std::string> expectedProxyNames(const RawConfig& raw) {
  std::unordered_set<std::string> names;
  names.reserve(raw.Proxy.size() + raw.ProxyGroup.size() + 8);
  for (const auto& builtin : outbound::BuiltinProxies()) names.insert(builtin->Name());
  for (const auto& entry : raw.Proxy) names.insert(scalarOr(entry, "name"));
  for (const auto& entry : raw.ProxyGroup) names.insert(scalarOr(entry, "name"));
  names.insert("GLOBAL");
  return names;
}

// Map keys are unique, so equal sizes plus every map key being expected already prove the two sets
// equal. With {A, B} expected and {A, C} in the map the sizes agree, but C fails the lookup.
bool sameNames(const std::unordered_set<std::string>& expected, const ProxyMap& proxies) {
  if (expected.size() != proxies.size()) return false;
  return std::all_of(proxies.begin(), proxies.end(), [&](const auto& entry) { return expected.contains(entry.first); });
}

}  // namespace detail

using detail::child;
using detail::joinNames;
using detail::scalarOr;

// Topological sort that places a group once the groups listing it are placed, filling the result
// from the back so that members come first. For A listing B, A starts with inDegree 0 and takes
// slot 1, then B drops to 0 and takes slot 0, giving B, A.
Result<std::vector<YAML::Node>> proxyGroupsDagSort(const std::vector<YAML::Node>& groups) {
  struct GraphNode {
    std::size_t index;  // into groups
    // Counts listings, not groups: a member named twice by one group adds two here and is taken
    // off twice below.
    int inDegree = 0;
    std::vector<std::string> members;
  };
  // Keeps document order; walking the unordered map instead would let the result and the error
  // text vary.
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
  // Names that are not groups have no graph entry and so create no edge.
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
  // Unfilled slots at the front mean that some groups never reached inDegree 0.
  if (tail != 0) {
    // What is left holds the loop and the groups only the loop leads to; peel off those
    // that list nothing left over until only the loop itself remains.
    std::unordered_set<std::string> left;
    for (const auto& name : order)
      if (!placed.contains(name)) left.insert(name);
    // Passes repeat because dropping one group can free another that was already checked. For A
    // listing B, B listing A and C, and C listing nothing, C is dropped and A and B are reported.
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

// Follows the dialer-proxy links from each name, sorted so that the error reported does not depend
// on map order. For a through b through c, with no dialer on c, the chain becomes a, b and both
// are marked verified, so later starts skip them.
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
      // The lookup cannot miss: current starts as a key of the map, and a dialer is checked for
      // presence before it is followed.
      std::string dialer = it->second->ProxyInfo().DialerProxy;
      if (dialer.empty() || verified.contains(current)) break;
      if (!proxies.contains(dialer)) return failf("proxy [{}] dialer-proxy [{}] not found", current, dialer);
      chain.push_back(current);
      // The current name joins the chain before this test, so a proxy that names itself is caught
      // too.
      if (std::find(chain.begin(), chain.end(), dialer) != chain.end())
        return failf("proxy [{}] has circular dialer-proxy dependency", start);
      current = dialer;
    }
    for (auto& name : chain) verified.insert(std::move(name));
    // Needed when the chain is empty, as for a proxy without a dialer.
    verified.insert(start);
  }
  return {};
}

}  // namespace velmora::engine::config
