/*
 * Decides whether a host keeps its real address, and converts the filter mode to and from text.
 * The check strips one trailing dot, then either lets the first matching rule decide or looks the
 * host up in the matchers and reads the result according to the mode.
 */
#include "engine/component/fakeip/skipper.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "engine/constant/metadata.h"

namespace velmora::engine::fakeip {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string_view toString(FilterMode mode) {
  switch (mode) {
    case FilterMode::Blacklist: return "blacklist";
    case FilterMode::Whitelist: return "whitelist";
    case FilterMode::Rule: return "rule";
  }
  return "Unknown";
}

Result<FilterMode> parseFilterMode(std::string_view text) {
  for (auto mode : {FilterMode::Blacklist, FilterMode::Whitelist, FilterMode::Rule})
    if (equalsIgnoreCase(text, toString(mode))) return mode;
  return fail("invalid mode");
}

bool Skipper::ShouldSkipped(std::string_view host) const {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (mode == FilterMode::Rule) {
    Metadata metadata;
    metadata.Host = std::string(host);
    RuleMatchHelper helper;
    for (const auto& rule : rules) {
      auto [matched, target] = rule->Match(metadata, helper);
      // The first match ends the search, whatever its target.
      if (matched) return equalsIgnoreCase(target, "real-ip");
    }
    return false;
  }
  bool listed = std::any_of(hosts.begin(), hosts.end(), [&](const HostMatcher& m) { return m(host); });
  // With no matchers, whitelist mode skips every host and blacklist mode none.
  return mode == FilterMode::Whitelist ? !listed : listed;
}

}  // namespace velmora::engine::fakeip
