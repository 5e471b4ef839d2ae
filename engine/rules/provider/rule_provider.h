// Rule providers: named rule sets that RULE-SET rules, DNS policies and the TUN routes
// refer to. A set is a list of domains, of address prefixes, or of rule lines
// ("classical"), read from a file, downloaded, or given inline. Large sets are answered
// by the rule library's indexes. An update builds a complete new set and swaps it in, so a
// match sees the old set or the new one, never a mix.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/adapter/provider/fetcher.h"
#include "engine/component/trie/cidr_index.h"
#include "engine/rules/common/rule_set.h"

namespace velmora::engine::rules {

enum class RuleBehavior : std::uint8_t { Domain, IPCIDR, Classical };
enum class RuleFormat : std::uint8_t { YAML, Text };

std::string_view toString(RuleBehavior behavior);

struct RuleSetData;

// The entries of a list in `format`: the `payload` sequence of a YAML document, or one
// entry a line (blank lines and lines starting with '#' skipped).
Result<std::vector<std::string>> splitRuleList(std::string_view bytes, RuleFormat format);

// A complete set from its entries. A bad entry is skipped and counted (one broken line in a
// downloaded list must not take the whole set down); a list with entries but none usable
// is an error.
Result<std::shared_ptr<const RuleSetData>> buildRuleSet(RuleBehavior behavior, const std::vector<std::string>& entries,
                                                        std::string_view name);

class RuleSetProvider final : public RuleProvider, public std::enable_shared_from_this<RuleSetProvider> {
 public:
  // Inline providers take `inlineEntries` and no vehicle fetching.
  static std::shared_ptr<RuleSetProvider> create(std::string name, RuleBehavior behavior, RuleFormat format,
                                                 provider::VehicleOption vehicle, provider::ProxyLookup lookup,
                                                 std::vector<std::string> inlineEntries = {});
  ~RuleSetProvider() override;

  const std::string& Name() const override { return name_; }
  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

  RuleBehavior Behavior() const { return behavior_; }
  provider::VehicleType VehicleType() const { return vehicle_.type; }
  // Entries of the set now in use.
  std::size_t Count() const;
  // Bumped by every set that is swapped in (0: nothing loaded yet).
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  // The address prefixes of the set now in use: every entry of an ipcidr set, the
  // IP-CIDR lines of a classical one. What route-address sets of the TUN inbound take;
  // callers that follow updates compare Version() and ask again.
  std::vector<trie::Prefix> AddressPrefixes() const;

  // The first load, then the updates on `executor` every interval.
  asio::awaitable<Result<>> Load(asio::any_io_executor executor);
  // One read or download now.
  asio::awaitable<Result<bool>> Update();
  void Close();
  // {"name", "type": "Rule", "vehicleType", "behavior", "format", "ruleCount", "updatedAt"}
  std::string MarshalJSON() const;

 private:
  RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format, provider::VehicleOption vehicle,
                  std::vector<std::string> inlineEntries);
  Result<provider::Commit> prepare(std::string_view bytes);
  void install(std::shared_ptr<const RuleSetData> data);

  std::string name_;
  RuleBehavior behavior_;
  RuleFormat format_;
  provider::VehicleOption vehicle_;
  std::vector<std::string> inlineEntries_;
  std::shared_ptr<provider::Fetcher> fetcher_;
  std::atomic<std::shared_ptr<const RuleSetData>> data_;
  std::atomic<std::uint64_t> version_{0};
};

// The rule set of that name among `providers`, or null. What the TUN inbound's
// route-address sets look up: AddressPrefixes() now, and again whenever Version() moves.
std::shared_ptr<RuleSetProvider> FindRuleSet(const RuleProviderMap& providers, const std::string& name);

}  // namespace velmora::engine::rules
