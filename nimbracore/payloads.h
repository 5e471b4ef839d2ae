// The compact JSON shapes the engine host hands to the control API.
#pragma once

#include <string>
#include <vector>

#include "nimbracore/engine_host.h"

namespace velmora::nimbracore {

inline constexpr int kDelayUnknown = 65535;
inline constexpr int kDelayFailed = -1;

struct ProxyNodeInfo {
  std::string name;
  std::string type;
  std::string now;
  int delay = kDelayUnknown;
  bool isGroup = false;
};

struct ProxiesResponse {
  std::string primaryGroup;
  std::string selected;
  std::string selectedNow;
  std::string mode = "rule";
  std::vector<ProxyNodeInfo> nodes;
};

std::string toJson(const ProxiesResponse& response);
std::string toJson(const TrafficFigures& traffic);

}  // namespace velmora::nimbracore
