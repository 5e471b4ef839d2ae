// Rule lines: "TYPE,payload,target[,parameter...]".
//
// The configuration loader splits each line with ParseRulePayload (target required), checks
// the target against its proxies and sub-rule lists, builds the rule with ParseRule and, for
// the top-level list, wraps it in a RuleWrapper (wrapper/wrapper.h). The tunnel then matches
// through a RuleList (rule_list.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/constant/rule.h"
#include "engine/rules/logic/logic.h"

namespace velmora::engine::rules {

struct RulePayload {
  std::string type;  // upper case
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

RulePayload ParseRulePayload(std::string_view line, bool targetRequired);

// Builds one rule. `subRules` is what SUB-RULE rules walk (it may still be filled after
// this call); it may be empty when the document has no sub-rule lists. GEOIP, IP-ASN and
// GEOSITE rules load their databases from geodata::Store::Global().
Result<RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params,
                          const std::shared_ptr<const SubRuleMap>& subRules = nullptr);

// ParseRulePayload with a target, the empty-target check and ParseRule, for callers that
// take whole lines without a proxy map (rule providers, tools).
Result<RulePtr> ParseRuleLine(std::string_view line, const std::shared_ptr<const SubRuleMap>& subRules = nullptr);

// Without leading and trailing white space (blanks, tabs, line ends).
std::string_view trimSpace(std::string_view text);

// Deepest nesting of AND/OR/NOT accepted in one line.
inline constexpr int kMaxLogicDepth = 32;

}  // namespace velmora::engine::rules
