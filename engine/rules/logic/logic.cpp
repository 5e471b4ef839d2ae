#include "engine/rules/logic/logic.h"

#include <fmt/format.h>

namespace velmora::engine::rules {

namespace {
constexpr std::string_view kPassRule = "PASS-RULE";
thread_local int subRuleDepth = 0;
}  // namespace

Logic::Logic(engine::RuleType type, std::string payload, std::string adapter, std::vector<RulePtr> children)
    : type_(type), rawPayload_(std::move(payload)), adapter_(std::move(adapter)), children_(std::move(children)) {}

Logic::Logic(std::string payload, std::string adapter, RulePtr condition, std::weak_ptr<const SubRuleMap> subRules)
    : type_(engine::RuleType::SubRules),
      rawPayload_(std::move(payload)),
      adapter_(std::move(adapter)),
      children_{std::move(condition)},
      subRules_(std::move(subRules)) {}

const std::string& Logic::Payload() const {
  std::call_once(payloadOnce_, [this] {
    std::string text;
    for (const auto& child : children_) {
      if (!text.empty()) text += type_ == engine::RuleType::OR ? " || " : " && ";
      auto childPayload = child->Payload();
      text += childPayload.empty() ? fmt::format("({})", child->RuleType())
                                   : fmt::format("({},{})", child->RuleType(), childPayload);
    }
    if (type_ == engine::RuleType::NOT) text = "!" + text;
    payload_ = text.empty() ? rawPayload_ : std::move(text);
  });
  return payload_;
}

std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> names;
  for (const auto& child : children_) {
    auto more = child->ProviderNames();
    names.insert(names.end(), more.begin(), more.end());
  }
  return names;
}

std::pair<bool, std::string> Logic::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  switch (type_) {
    case engine::RuleType::AND:
      for (const auto& child : children_) {
        bool matched = child->Match(metadata, helper).first;
        if (helper.Deferred || !matched) return {false, {}};
      }
      return {true, adapter_};
    case engine::RuleType::OR:
      for (const auto& child : children_) {
        bool matched = child->Match(metadata, helper).first;
        if (helper.Deferred) return {false, {}};
        if (matched) return {true, adapter_};
      }
      return {false, {}};
    case engine::RuleType::NOT: {
      if (children_.size() != 1) return {false, {}};
      bool matched = children_.front()->Match(metadata, helper).first;
      if (helper.Deferred || matched) return {false, {}};
      return {true, adapter_};
    }
    case engine::RuleType::SubRules:
      return matchSubRules(metadata, helper);
    default:
      return {false, {}};
  }
}

std::pair<bool, std::string> Logic::matchSubRules(Metadata& metadata, const RuleMatchHelper& helper) const {
  if (children_.empty()) return {false, {}};
  bool condition = children_.front()->Match(metadata, helper).first;
  if (helper.Deferred || !condition) return {false, {}};
  auto lists = subRules_.lock();
  if (!lists) return {false, {}};
  auto it = lists->find(adapter_);
  if (it == lists->end()) return {false, {}};
  if (subRuleDepth >= kMaxSubRuleDepth) return {false, {}};

  struct DepthGuard {
    DepthGuard() { ++subRuleDepth; }
    ~DepthGuard() { --subRuleDepth; }
  } guard;
  for (const auto& rule : it->second) {
    auto [matched, target] = rule->Match(metadata, helper);
    if (helper.Deferred) return {false, {}};
    if (!matched) continue;
    if (target == kPassRule || (helper.CheckPass && helper.CheckPass(target))) continue;
    return {true, std::move(target)};
  }
  return {false, {}};
}

}  // namespace velmora::engine::rules
