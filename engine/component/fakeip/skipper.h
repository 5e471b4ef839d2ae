// The names that never get a fake address.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/constant/rule.h"

namespace velmora::engine::fakeip {

enum class FilterMode : std::uint8_t { Blacklist, Whitelist, Rule };

std::string_view toString(FilterMode mode);
// "blacklist" / "whitelist" / "rule", any case; anything else fails with "invalid mode".
Result<FilterMode> parseFilterMode(std::string_view text);

// A set of domain patterns, asked whether a host (without the trailing dot) is in it.
using HostMatcher = std::function<bool(std::string_view host)>;

struct Skipper {
  FilterMode mode = FilterMode::Blacklist;
  std::vector<HostMatcher> hosts;  // blacklist and whitelist modes
  std::vector<RulePtr> rules;      // rule mode: targets "real-ip" or "fake-ip"

  // Whether `host` is answered with its real address. A trailing dot is ignored.
  bool ShouldSkipped(std::string_view host) const;
};

}  // namespace velmora::engine::fakeip
