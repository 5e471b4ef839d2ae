// Rules on the connection's host name (SniffHost when the sniffer found one, else Host).
#pragma once

#include <memory>
#include <string>

#include <re2/re2.h>

#include "common/error.h"
#include "engine/component/geodata/geodata.h"
#include "engine/rules/common/base.h"

namespace velmora::engine::rules {

// DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD and DOMAIN-WILDCARD: a lower-cased text compared
// with the host.
class DomainRule final : public RuleBase {
 public:
  DomainRule(engine::RuleType type, std::string payload, std::string adapter);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;
  // The lower-cased payload the host is compared with.
  const std::string& Domain() const { return lowered_ ? *lowered_ : Payload(); }

 private:
  // Only when the payload has upper-case letters: lists run to tens of thousands of lines.
  std::unique_ptr<const std::string> lowered_;
};

class DomainRegexRule final : public RuleBase {
 public:
  static Result<std::shared_ptr<DomainRegexRule>> Make(engine::RuleType type, std::string payload, std::string adapter);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

  DomainRegexRule(engine::RuleType type, std::string payload, std::string adapter, std::unique_ptr<RE2> regex);

 private:
  std::unique_ptr<RE2> regex_;
};

// RE2 compiled for case-insensitive search; the compiler's error text on failure.
Result<std::unique_ptr<RE2>> compileRegex(const std::string& pattern);

class GeoSiteRule final : public RuleBase {
 public:
  GeoSiteRule(std::string payload, std::string adapter, std::shared_ptr<const geodata::GeoSiteMatcher> matcher);
  std::pair<bool, std::string> Match(Metadata& metadata, const RuleMatchHelper& helper) const override;

 private:
  std::shared_ptr<const geodata::GeoSiteMatcher> matcher_;
};

}  // namespace velmora::engine::rules
