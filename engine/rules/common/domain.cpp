/*
 * Tests a connection's host name against one rule's text, regular expression or geosite matcher.
 * The costly preparation, lower-casing or compiling, happens once when the rule is built. Each
 * Match then reads RuleHost() and returns the adapter on a hit or an empty string on a miss.
 */
#include "engine/rules/common/domain.h"

namespace velmora::engine::rules {

DomainRule::DomainRule(engine::RuleType type, std::string payload, std::string adapter)
    : RuleBase(type, payload, std::move(adapter)) {
  // The base got a copy of payload, not a move, because it is still read here. "Example.COM"
  // stores "example.com", while "example.com" leaves lowered_ null and Domain() falls back to
  // Payload().
  if (auto lower = toLower(payload); lower != payload) lowered_ = std::make_unique<const std::string>(std::move(lower));
}

std::pair<bool, std::string> DomainRule::Match(Metadata& metadata, const RuleMatchHelper&) const {
  const std::string& host = metadata.RuleHost();
  const std::string& domain = Domain();
  bool matched = false;
  switch (RuleType()) {
    case engine::RuleType::Domain: matched = host == domain; break;
    case engine::RuleType::DomainSuffix:
      matched = host == domain ||
                (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
      break;
    case engine::RuleType::DomainKeyword: matched = host.find(domain) != std::string::npos; break;
    case engine::RuleType::DomainWildcard:
      if (domain.empty())
        matched = host.empty();
      else
        matched = domain == "*" || host == domain || globMatch(domain, host);
      break;
    default: break;
  }
  return matched ? hit() : miss();
}

Result<std::unique_ptr<RE2>> compileRegex(const std::string& pattern) {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  auto regex = std::make_unique<RE2>(pattern, options);
  if (!regex->ok()) return fail(regex->error());
  return regex;
}

DomainRegexRule::DomainRegexRule(engine::RuleType type, std::string payload, std::string adapter,
                                 std::unique_ptr<RE2> regex)
    : RuleBase(type, std::move(payload), std::move(adapter)), regex_(std::move(regex)) {}

// Compiling comes before construction, so a bad pattern yields an error instead of a rule, and
// Match can dereference regex_ unchecked.
Result<std::shared_ptr<DomainRegexRule>> DomainRegexRule::Make(engine::RuleType type, std::string payload,
                                                               std::string adapter) {
  auto regex = compileRegex(payload);
  if (!regex) return std::unexpected(regex.error());
  return std::make_shared<DomainRegexRule>(type, std::move(payload), std::move(adapter), std::move(*regex));
}

std::pair<bool, std::string> DomainRegexRule::Match(Metadata& metadata, const RuleMatchHelper&) const {
  // The search is unanchored: "ads" also hits "loads.example" unless the pattern carries ^ and $.
  return RE2::PartialMatch(metadata.RuleHost(), *regex_) ? hit() : miss();
}

GeoSiteRule::GeoSiteRule(std::string payload, std::string adapter,
                         std::shared_ptr<const geodata::GeoSiteMatcher> matcher)
    : RuleBase(engine::RuleType::GeoSite, std::move(payload), std::move(adapter)), matcher_(std::move(matcher)) {}

std::pair<bool, std::string> GeoSiteRule::Match(Metadata& metadata, const RuleMatchHelper&) const {
  const std::string& host = metadata.RuleHost();
  return !host.empty() && matcher_->Match(host) ? hit() : miss();
}

}  // namespace velmora::engine::rules
