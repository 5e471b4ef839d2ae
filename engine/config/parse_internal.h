// What the configuration loader's steps share: reading keys of YAML entries, and the
// proxy table and rule steps that config.cpp runs (proxies.cpp and rules.cpp define them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/config/config.h"
#include "engine/config/providers.h"

namespace velmora::engine::config::detail {

inline std::string joinNames(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

// A key of a mapping, or a null node. Looking a missing key up in a const node gives an
// invalid node whose type cannot even be asked for.
inline YAML::Node child(const YAML::Node& map, const char* key) {
  if (!map.IsDefined() || !map.IsMap()) return YAML::Node();
  YAML::Node n = map[key];
  return n.IsDefined() ? n : YAML::Node();
}

inline std::string scalarOr(const YAML::Node& map, const char* key) {
  auto n = child(map, key);
  return n.IsScalar() ? n.Scalar() : std::string();
}

struct ParsedProxies {
  ProxyMap proxies;
  provider::ProviderMap providers;
};

Result<ParsedProxies> parseProxies(const RawConfig& raw, asio::any_io_executor executor,
                                   const ProxyLookupTable& lookupTable);

// The names parseProxies gives the proxy table when it succeeds: the built-ins, every
// proxy's and group's name, and GLOBAL.
std::unordered_set<std::string> expectedProxyNames(const RawConfig& raw);

bool sameNames(const std::unordered_set<std::string>& expected, const ProxyMap& proxies);

// The sub-rule lists and the rules, and the index the tunnel matches the rules with.
struct ParsedRules {
  std::optional<Error> error;
  std::shared_ptr<rules::SubRuleMap> subRules;
  std::vector<RulePtr> rules;
  std::shared_ptr<const rules::RuleList> index;
};

// Against the names the proxy table is expected to get, or against the table itself.
ParsedRules parseAllRules(const RawConfig& raw, const std::unordered_set<std::string>& names,
                          const rules::RuleProviderMap& ruleProviders);
ParsedRules parseAllRules(const RawConfig& raw, const ProxyMap& names, const rules::RuleProviderMap& ruleProviders);

}  // namespace velmora::engine::config::detail
