// The `proxy-providers` and `rule-providers` entries of the document into providers. The
// providers are only built here; their lists are read or downloaded when the
// configuration is applied.
#pragma once

#include <memory>
#include <string>

#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "engine/adapter/provider/fetcher.h"
#include "engine/adapter/provider/provider.h"
#include "engine/rules/provider/rule_provider.h"

namespace velmora::engine::config {

// Resolves the proxy a provider downloads through, once the document's proxy map exists.
// It holds the proxies weakly: providers are reached from the groups in that same map.
class ProxyLookupTable {
 public:
  ProxyLookupTable();
  void fill(const ProxyMap& proxies);
  provider::ProxyLookup lookup() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

Result<std::shared_ptr<rules::RuleSetProvider>> parseRuleProvider(const std::string& name, const YAML::Node& entry,
                                                                  provider::ProxyLookup lookup);
Result<provider::ProxyProviderPtr> parseProxyProvider(const std::string& name, const YAML::Node& entry,
                                                      provider::ProxyLookup lookup);

}  // namespace velmora::engine::config
