// The interface of one routing rule.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/constant/enums.h"
#include "engine/constant/metadata.h"

namespace velmora::engine {

// What a rule may ask of the tunnel while it matches. Each callback may be empty (then the
// rule goes on with what the metadata holds). The callbacks never suspend: matching is a
// plain function call on the connection's coroutine. When an answer needs waiting for (a
// DNS lookup, a process lookup), the callback sets `Deferred`, leaves the metadata as it
// is and returns; the caller then discards that Match result, waits for the answer, and
// calls Match again on the same rule, when the callback finds the answer in place. So a
// rule's result must depend only on the metadata and these callbacks, and a wrapper that
// counts hits must not count a deferred call.
struct RuleMatchHelper {
  // Fill DstIP for Host (at most one lookup per connection).
  std::function<void()> Resolve;
  // Fill Process, ProcessPath and Uid (at most once per connection).
  std::function<void()> FindProcess;
  // Whether the named target leads to a PassRule outbound.
  std::function<bool(const std::string& target)> CheckPass;

  mutable bool Deferred = false;
};

class Rule {
 public:
  virtual ~Rule() = default;

  virtual engine::RuleType RuleType() const = 0;
  // (matched, target name). A rule may cache lookups in the metadata (SrcGeoIP, DstIPASN...).
  virtual std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  virtual const std::string& Adapter() const = 0;
  virtual const std::string& Payload() const = 0;
  // Rule-set names referred to (RULE-SET and the logical rules that hold them).
  virtual std::vector<std::string> ProviderNames() const { return {}; }
};

using RulePtr = std::shared_ptr<Rule>;

}  // namespace velmora::engine
