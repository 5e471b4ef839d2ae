/*
 * Publishes the provider map through one atomic slot and matches a connection against the provider
 * named by the payload. A missing map, name or provider is a miss. The source form reuses ordinary
 * destination rules by exchanging the two sides of the metadata around the call.
 */
#include "engine/rules/common/rule_set.h"

#include <atomic>
#include <utility>

namespace velmora::engine::rules {

namespace {
std::atomic<std::shared_ptr<const RuleProviderMap>>& providerSlot() {
  static std::atomic<std::shared_ptr<const RuleProviderMap>> slot;
  return slot;
}
}  // namespace

void SetRuleProviders(std::shared_ptr<const RuleProviderMap> providers) { providerSlot().store(std::move(providers)); }

std::shared_ptr<const RuleProviderMap> CurrentRuleProviders() { return providerSlot().load(); }

RuleSetRule::RuleSetRule(std::string payload, std::string adapter, bool source, bool noResolve)
    : RuleBase(engine::RuleType::RuleSet, std::move(payload), std::move(adapter)),
      source_(source),
      noResolve_(noResolve) {}

void swapSides(Metadata& metadata) {
  using std::swap;
  swap(metadata.SrcIP, metadata.DstIP);
  swap(metadata.SrcPort, metadata.DstPort);
  swap(metadata.SrcIPASN, metadata.DstIPASN);
  swap(metadata.SrcGeoIP, metadata.DstGeoIP);
}

std::pair<bool, std::string> RuleSetRule::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  // This local shared_ptr keeps the map and its providers alive for the whole match, even if
  // SetRuleProviders replaces them meanwhile.
  auto providers = CurrentRuleProviders();
  if (!providers) return miss();
  auto it = providers->find(Payload());
  if (it == providers->end() || !it->second) return miss();

  if (!source_ && !noResolve_) return it->second->Match(metadata, helper) ? hit() : miss();

  // Resolve is left unset, so rules inside the provider test only an address that is already
  // known.
  RuleMatchHelper limited;
  limited.FindProcess = helper.FindProcess;
  limited.CheckPass = helper.CheckPass;
  if (!source_) {
    bool matched = it->second->Match(metadata, limited);
    // The provider reports a deferral on limited, so it must be carried back to the caller's
    // helper.
    helper.Deferred = helper.Deferred || limited.Deferred;
    return matched && !helper.Deferred ? hit() : miss();
  }
  swapSides(metadata);
  bool matched = it->second->Match(metadata, limited);
  // Must run before returning, or later rules would see the sides exchanged. It also moves results
  // cached during the match to their true side.
  swapSides(metadata);
  helper.Deferred = helper.Deferred || limited.Deferred;
  return matched && !helper.Deferred ? hit() : miss();
}

}  // namespace velmora::engine::rules
