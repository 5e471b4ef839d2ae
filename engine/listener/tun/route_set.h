// What a rule provider offers the TUN adapter's route-address sets: the address prefixes
// it holds now, as CIDR texts. Providers of addresses implement it beside RuleProvider.
#pragma once

#include <string>
#include <vector>

namespace velmora::engine::tun {

class RoutePrefixSource {
 public:
  virtual ~RoutePrefixSource() = default;
  virtual std::vector<std::string> RoutePrefixes() const = 0;
};

}  // namespace velmora::engine::tun
