// Rules on ports, DSCP, the inbound, the process, the network and the catch-all MATCH.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "engine/constant/ranges.h"
#include "engine/rules/common/base.h"

namespace velmora::engine::rules {

// SRC-PORT, DST-PORT, IN-PORT.
class PortRule final : public RuleBase {
 public:
  PortRule(engine::RuleType type, std::string payload, std::string adapter, Ranges<std::uint16_t> ranges);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

 private:
  Ranges<std::uint16_t> ranges_;
};

class DSCPRule final : public RuleBase {
 public:
  DSCPRule(std::string payload, std::string adapter, Ranges<std::uint8_t> ranges);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

 private:
  Ranges<std::uint8_t> ranges_;
};

// IN-USER, IN-NAME, REMATCH-NAME: one of the names, exactly.
class NameListRule final : public RuleBase {
 public:
  NameListRule(engine::RuleType type, std::string payload, std::string adapter, std::vector<std::string> names);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

 private:
  std::vector<std::string> names_;
};

class InTypeRule final : public RuleBase {
 public:
  InTypeRule(std::string payload, std::string adapter, std::vector<engine::Type> types);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

 private:
  std::vector<engine::Type> types_;
};

// PROCESS-NAME, PROCESS-PATH and their -REGEX and -WILDCARD forms. The process is looked up
// only when such a rule is reached.
class ProcessRule final : public RuleBase {
 public:
  ProcessRule(engine::RuleType type, std::string payload, std::string adapter, std::unique_ptr<RE2> regex);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

 private:
  std::string lowered_;  // wildcard forms
  std::unique_ptr<RE2> regex_;
};

class NetworkRule final : public RuleBase {
 public:
  NetworkRule(std::string payload, std::string adapter, engine::NetWork network);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

 private:
  engine::NetWork network_;
};

class MatchRule final : public RuleBase {
 public:
  explicit MatchRule(std::string adapter) : RuleBase(engine::RuleType::Match, {}, std::move(adapter)) {}
  std::pair<bool, std::string> Match(Metadata&, const RuleMatchHelper&) const override { return hit(); }
};

}  // namespace velmora::engine::rules
