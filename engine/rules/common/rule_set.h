// RULE-SET: a named rule provider, looked up when the rule is matched, so a provider that
// is replaced (or not loaded yet) is seen by the next connection.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "engine/rules/common/base.h"

namespace velmora::engine::rules {

// What a rule provider offers the RULE-SET rule. Implementations live with the providers.
class RuleProvider {
 public:
  virtual ~RuleProvider() = default;
  virtual const std::string& Name() const = 0;
  // Same contract as Rule::Match: may call the helper's callbacks, never suspends.
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
};

using RuleProviderMap = std::unordered_map<std::string, std::shared_ptr<RuleProvider>>;

// The tunnel publishes its current providers here with every rule update; RULE-SET reads
// them at match time. A null map means no providers.
void SetRuleProviders(std::shared_ptr<const RuleProviderMap> providers);
std::shared_ptr<const RuleProviderMap> CurrentRuleProviders();

class RuleSetRule final : public RuleBase {
 public:
  RuleSetRule(std::string payload, std::string adapter, bool source, bool noResolve);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  std::vector<std::string> ProviderNames() const override { return {Payload()}; }
  bool Source() const { return source_; }
  bool NoResolve() const { return noResolve_; }

 private:
  bool source_;
  bool noResolve_;
};

// Exchanges the source and destination sides (addresses, ports, AS and country caches).
void swapSides(Metadata& metadata);

}  // namespace velmora::engine::rules
