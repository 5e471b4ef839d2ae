/*
 * Turns the engine host's plain structs into compact JSON text. The ordered JSON type keeps keys
 * in the order they are assigned, so reordering the assignments changes the output.
 */
#include "nimbracore/payloads.h"

#include <nlohmann/json.hpp>

namespace velmora::nimbracore {

using nlohmann::ordered_json;

std::string toJson(const ProxiesResponse& response) {
  // Starting from an explicit array makes an empty node list come out as [] and not null.
  ordered_json nodes = ordered_json::array();
  for (const ProxyNodeInfo& n : response.nodes) {
    ordered_json node;
    node["name"] = n.name;
    node["type"] = n.type;
    node["now"] = n.now;
    node["delay"] = n.delay;
    node["isGroup"] = n.isGroup;
    nodes.push_back(std::move(node));
  }
  ordered_json j;
  j["primaryGroup"] = response.primaryGroup;
  j["selected"] = response.selected;
  j["selectedNow"] = response.selectedNow;
  j["mode"] = response.mode;
  j["nodes"] = std::move(nodes);
  // Proxy names come from subscriptions; a stray invalid byte must not abort the answer.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string toJson(const TrafficFigures& traffic) {
  ordered_json j;
  j["up"] = traffic.up;
  j["down"] = traffic.down;
  j["upTotal"] = traffic.upTotal;
  j["downTotal"] = traffic.downTotal;
  j["conns"] = traffic.conns;
  // Plain dump is enough, as the values are integers and the keys are ASCII.
  return j.dump();
}

// Non-virtual: it serializes whatever the concrete host's traffic() returns.
std::string EngineHost::GetTrafficJson() { return toJson(traffic()); }

}  // namespace velmora::nimbracore
