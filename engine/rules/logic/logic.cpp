/*
 * Evaluates rules that are made of other rules. Match runs the children in order with the same
 * metadata and helper, and stops as soon as the outcome is settled or the helper reports Deferred;
 * AND, OR and NOT then answer with their own adapter. For a sub-rule, adapter_ is instead the name
 * of a list, and matchSubRules answers with the target of the first accepted rule in it. Nested
 * walks share the thread's SubRuleWalk, which bounds them and stops re-entry.
 */
#include "engine/rules/logic/logic.h"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::engine::rules {

namespace {

constexpr std::string_view kPassRule = "PASS-RULE";

// The sub-rule walks in progress on this thread. Matching never suspends, so a walk starts
// and ends on one thread. Lists that name each other would otherwise recurse without end,
// and lists that fan out to each other could take exponential time: a list already being
// walked does not match again, nesting is bounded, and so is the number of rules one
// top-level match may try inside sub-rule lists.
struct SubRuleWalk {
  std::vector<const std::vector<RulePtr>*> active;
  std::size_t budget = 0;
};
thread_local SubRuleWalk subRuleWalk;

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
  // Runs once even when several threads ask together, so the returned reference stays unchanged
  // afterwards. Two AND children give "(type,payload) && (type,payload)"; NOT puts "!" in front.
  std::call_once(payloadOnce_, [this] {
    std::string text;
    for (const auto& child : children_) {
      if (!text.empty()) text += type_ == engine::RuleType::OR ? " || " : " && ";
      auto childPayload = child->Payload();
      text += childPayload.empty() ? fmt::format("({})", child->RuleType())
                                   : fmt::format("({},{})", child->RuleType(), childPayload);
    }
    if (type_ == engine::RuleType::NOT) text = "!" + text;
    // The text is empty only for a rule without children that is not a NOT; it shows its raw
    // payload.
    if (text.empty())
      payload_ = rawPayload_;
    else
      payload_ = std::move(text);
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
      // A deferred child may report no match, which negation would turn into a hit, so Deferred is
      // tested along with the result.
      if (helper.Deferred || matched) return {false, {}};
      return {true, adapter_};
    }
    case engine::RuleType::SubRules: return matchSubRules(metadata, helper);
    default: return {false, {}};
  }
}

std::pair<bool, std::string> Logic::matchSubRules(Metadata& metadata, const RuleMatchHelper& helper) const {
  if (children_.empty()) return {false, {}};
  bool condition = children_.front()->Match(metadata, helper).first;
  if (helper.Deferred || !condition) return {false, {}};
  // Holding the shared pointer keeps the map, and the list pointer taken from it, alive for the
  // whole walk.
  auto lists = subRules_.lock();
  if (!lists) return {false, {}};
  auto it = lists->find(adapter_);
  if (it == lists->end()) return {false, {}};
  auto& walk = subRuleWalk;
  const auto* list = &it->second;
  if (walk.active.size() >= static_cast<std::size_t>(kMaxSubRuleDepth) ||
      std::find(walk.active.begin(), walk.active.end(), list) != walk.active.end())
    return {false, {}};
  // Only the outermost walk refills the budget; nested walks draw on what is left, so the limit
  // covers them all together.
  if (walk.active.empty()) walk.budget = kMaxSubRuleSteps;

  struct Enter {
    SubRuleWalk& walk;
    Enter(SubRuleWalk& w, const std::vector<RulePtr>* l) : walk(w) { walk.active.push_back(l); }
    // Pops on every way out, early returns and exceptions included; otherwise the list would stay
    // marked as active on this thread.
    ~Enter() { walk.active.pop_back(); }
  } enter(walk, list);
  for (const auto& rule : *list) {
    if (walk.budget == 0) return {false, {}};
    --walk.budget;
    auto [matched, target] = rule->Match(metadata, helper);
    if (helper.Deferred) return {false, {}};
    if (!matched) continue;
    // A pass target is no decision here: the walk goes on with the next rule of the list.
    if (target == kPassRule || (helper.CheckPass && helper.CheckPass(target))) continue;
    return {true, std::move(target)};
  }
  return {false, {}};
}

}  // namespace velmora::engine::rules
