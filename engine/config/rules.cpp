// The rule lines and sub-rule lists, checked against the names of the proxy table.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "engine/config/parse_internal.h"
#include "engine/rules/parser.h"
#include "engine/rules/rule_list.h"
#include "engine/rules/wrapper/wrapper.h"

namespace velmora::engine::config {

namespace {

using detail::joinNames;
using detail::ParsedRules;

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

}  // namespace

namespace detail {

ParsedRules parseAllRules(const RawConfig& raw, const std::unordered_set<std::string>& names,
                          const rules::RuleProviderMap& ruleProviders) {
  return config::parseAllRules(raw, names, ruleProviders);
}

ParsedRules parseAllRules(const RawConfig& raw, const ProxyMap& names, const rules::RuleProviderMap& ruleProviders) {
  return config::parseAllRules(raw, names, ruleProviders);
}

}  // namespace detail

Result<std::vector<RulePtr>> parseRules(const std::vector<std::string>& lines, const ProxyMap& proxies,
                                        const std::shared_ptr<rules::SubRuleMap>& subRules,
                                        const rules::RuleProviderMap& ruleProviders, std::string_view label) {
  return parseRuleLines(lines, proxies, subRules, ruleProviders, label);
}

}  // namespace velmora::engine::config
