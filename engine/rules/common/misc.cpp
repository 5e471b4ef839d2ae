/*
 * Decides whether one connection's metadata satisfies a simple rule. Each constructor receives its
 * payload already parsed into ranges, names, types or a compiled regex, and passes the text and
 * adapter on to RuleBase; Match then compares a metadata field with that parsed form and answers
 * through hit() or miss(). Classes that serve several rule types pick the field by RuleType().
 * Only ProcessRule uses the helper, because the process may have to be looked up before its fields
 * can be read.
 */
#include "engine/rules/common/misc.h"

#include <algorithm>

namespace velmora::engine::rules {

PortRule::PortRule(engine::RuleType type, std::string payload, std::string adapter, Ranges<std::uint16_t> ranges)
    : RuleBase(type, std::move(payload), std::move(adapter)), ranges_(std::move(ranges)) {}

std::pair<bool, std::string> PortRule::Match(Metadata& metadata, const RuleMatchHelper&) const {
  std::uint16_t port = 0;
  switch (RuleType()) {
    case engine::RuleType::SrcPort: port = metadata.SrcPort; break;
    case engine::RuleType::DstPort: port = metadata.DstPort; break;
    // IN-PORT is the fallback, so a further port type needs its own case above or it would be
    // compared with the inbound port.
    default: port = metadata.InPort; break;
  }
  for (const auto& r : ranges_)
    if (r.contains(port)) return hit();
  return miss();
}

DSCPRule::DSCPRule(std::string payload, std::string adapter, Ranges<std::uint8_t> ranges)
    : RuleBase(engine::RuleType::DSCP, std::move(payload), std::move(adapter)), ranges_(std::move(ranges)) {}

std::pair<bool, std::string> DSCPRule::Match(Metadata& metadata, const RuleMatchHelper&) const {
  for (const auto& r : ranges_)
    if (r.contains(metadata.DSCP)) return hit();
  return miss();
}

NameListRule::NameListRule(engine::RuleType type, std::string payload, std::string adapter,
                           std::vector<std::string> names)
    : RuleBase(type, std::move(payload), std::move(adapter)), names_(std::move(names)) {}

std::pair<bool, std::string> NameListRule::Match(Metadata& metadata, const RuleMatchHelper&) const {
  // REMATCH-NAME is the fallback. The pointer avoids copying the string, and the search below is
  // case-sensitive.
  const std::string* value = &metadata.RematchName;
  if (RuleType() == engine::RuleType::InUser)
    value = &metadata.InUser;
  else if (RuleType() == engine::RuleType::InName)
    value = &metadata.InName;
  return std::find(names_.begin(), names_.end(), *value) != names_.end() ? hit() : miss();
}

InTypeRule::InTypeRule(std::string payload, std::string adapter, std::vector<engine::Type> types)
    : RuleBase(engine::RuleType::InType, std::move(payload), std::move(adapter)), types_(std::move(types)) {}

std::pair<bool, std::string> InTypeRule::Match(Metadata& metadata, const RuleMatchHelper&) const {
  return std::find(types_.begin(), types_.end(), metadata.Type) != types_.end() ? hit() : miss();
}

// payload is copied into RuleBase rather than moved, because the body still lowercases it for the
// wildcard types.
ProcessRule::ProcessRule(engine::RuleType type, std::string payload, std::string adapter, std::unique_ptr<RE2> regex)
    : RuleBase(type, payload, std::move(adapter)), regex_(std::move(regex)) {
  if (type == engine::RuleType::ProcessNameWildcard || type == engine::RuleType::ProcessPathWildcard)
    lowered_ = toLower(payload);
}

std::pair<bool, std::string> ProcessRule::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  if (helper.FindProcess) {
    // Must run before Process or ProcessPath is read. If Deferred is set afterwards, the miss is
    // provisional and no comparison is made.
    helper.FindProcess();
    if (helper.Deferred) return miss();
  }
  bool byName = RuleType() == engine::RuleType::ProcessName || RuleType() == engine::RuleType::ProcessNameRegex ||
                RuleType() == engine::RuleType::ProcessNameWildcard;
  const std::string& value = byName ? metadata.Process : metadata.ProcessPath;
  bool matched = false;
  switch (RuleType()) {
    case engine::RuleType::ProcessName:
    case engine::RuleType::ProcessPath: matched = equalFold(value, Payload()); break;
    case engine::RuleType::ProcessNameRegex:
    // PartialMatch is unanchored, so "date" matches "updater"; a pattern needs ^ and $ to cover
    // the whole value. A null regex never matches.
    case engine::RuleType::ProcessPathRegex: matched = regex_ && RE2::PartialMatch(value, *regex_); break;
    // The pattern was lowered once in the constructor and the value is lowered here, so "App*"
    // against "APP.exe" is compared as "app*" with "app.exe".
    default: matched = globMatch(lowered_, toLower(value)); break;
  }
  return matched ? hit() : miss();
}

NetworkRule::NetworkRule(std::string payload, std::string adapter, engine::NetWork network)
    : RuleBase(engine::RuleType::Network, std::move(payload), std::move(adapter)), network_(network) {}

std::pair<bool, std::string> NetworkRule::Match(Metadata& metadata, const RuleMatchHelper&) const {
  return metadata.NetWork == network_ ? hit() : miss();
}

}  // namespace velmora::engine::rules
