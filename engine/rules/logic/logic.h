// AND, OR, NOT over parenthesised child rules, and SUB-RULE: a condition that, when it
// holds, hands the decision to a named sub-rule list.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/rules/common/base.h"

namespace velmora::engine::rules {

using SubRuleMap = std::unordered_map<std::string, std::vector<RulePtr>>;

class Logic final : public Rule {
 public:
  // AND / OR / NOT.
  Logic(engine::RuleType type, std::string payload, std::string adapter, std::vector<RulePtr> children);
  // SUB-RULE. The map is held weakly: it holds this rule itself when sub-rule lists nest,
  // and the tunnel keeps it alive as long as the rules.
  Logic(std::string payload, std::string adapter, RulePtr condition, std::weak_ptr<const SubRuleMap> subRules);

  engine::RuleType RuleType() const override { return type_; }
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  const std::string& Adapter() const override { return adapter_; }
  // Built from the children the first time it is asked for.
  const std::string& Payload() const override;
  std::vector<std::string> ProviderNames() const override;

  const std::vector<RulePtr>& Children() const { return children_; }

 private:
  std::pair<bool, std::string> matchSubRules(Metadata& metadata, const RuleMatchHelper& helper) const;

  engine::RuleType type_;
  std::string rawPayload_;
  std::string adapter_;
  std::vector<RulePtr> children_;
  std::weak_ptr<const SubRuleMap> subRules_;
  mutable std::once_flag payloadOnce_;
  mutable std::string payload_;
};

// Bounds of SUB-RULE walks: the deepest nesting of sub-rule lists, and the rules one match
// may try inside them. Beyond either, and when a list would be re-entered, the SUB-RULE
// does not match, instead of exhausting the stack or the processor.
inline constexpr int kMaxSubRuleDepth = 32;
inline constexpr std::size_t kMaxSubRuleSteps = 100000;

}  // namespace velmora::engine::rules
