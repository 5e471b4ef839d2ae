#include "engine/adapter/outboundgroup/selector.h"

#include <nlohmann/json.hpp>

#include "velmora/settings.h"

namespace velmora::engine::outboundgroup {

Result<std::shared_ptr<Selector>> Selector::create(GroupBaseOption option, bool disableUDP, std::string testUrl,
                                                   std::string defaultSelected) {
  option.type = AdapterType::Selector;
  auto base = prepareBase(std::move(option));
  if (!base) return std::unexpected(base.error());
  return std::shared_ptr<Selector>(
      new Selector(std::move(*base), disableUDP, std::move(testUrl), std::move(defaultSelected)));
}

Selector::Selector(PreparedBase base, bool disableUDP, std::string testUrl, std::string selected)
    : GroupBase(std::move(base)),
      disableUDP_(disableUDP),
      testUrl_(std::move(testUrl)),
      selected_(std::move(selected)) {}

ProxyPtr Selector::selectedProxy(bool touch) const {
  auto members = GetProxies(touch);
  std::lock_guard lock(mu_);
  // Member lists are replaced whole, so the same list object means the same members.
  if (resolvedFor_ == members.get() && resolved_) return resolved_;
  // A name that matches no member falls back to the first one, so the list must hold at least one
  // entry.
  ProxyPtr pick = members->front();
  for (const auto& p : *members) {
    if (p->Name() == selected_) {
      pick = p;
      break;
    }
  }
  // Holding the list keeps its address from being reused by a newer one, which would make the raw
  // pointer comparison above accept a stale answer.
  resolvedList_ = members;
  resolvedFor_ = members.get();
  resolved_ = pick;
  return pick;
}

std::string Selector::Now() const { return selectedProxy(false)->Name(); }

Result<> Selector::Set(std::string_view name) {
  auto members = GetProxies(false);
  for (const auto& p : *members) {
    if (p->Name() != name) continue;
    std::lock_guard lock(mu_);
    selected_ = std::string(name);
    // The member list is still the same object, so without this the next lookup would return the
    // previous pick.
    resolvedFor_ = nullptr;
    return {};
  }
  return fail("proxy not exist");
}

// Unlike Set, takes the name unchecked: until a member list contains it, selectedProxy answers
// with the first member.
void Selector::ForceSet(std::string name) {
  std::lock_guard lock(mu_);
  selected_ = std::move(name);
  resolvedFor_ = nullptr;
}

asio::awaitable<Result<ConnPtr>> Selector::DialContext(const Metadata& metadata) {
  auto member = selectedProxy(true);
  auto conn = co_await member->DialContext(metadata);
  if (!conn) co_return std::unexpected(conn.error());
  co_return finishDial(std::move(*conn), member->Type(), false);
}

asio::awaitable<Result<PacketConnPtr>> Selector::ListenPacketContext(const Metadata& metadata) {
  auto member = selectedProxy(true);
  auto conn = co_await member->ListenPacketContext(metadata);
  if (!conn) co_return std::unexpected(conn.error());
  (*conn)->AppendToChains(Name());
  co_return std::move(*conn);
}

bool Selector::SupportUDP() const { return !disableUDP_ && selectedProxy(false)->SupportUDP(); }

bool Selector::IsL3Protocol(const Metadata& metadata) const { return selectedProxy(false)->IsL3Protocol(metadata); }

std::shared_ptr<Proxy> Selector::Unwrap(const Metadata&, bool touch) { return selectedProxy(touch); }

std::string Selector::MarshalJSON() const {
  nlohmann::ordered_json out;
  out["type"] = toString(Type());
  out["now"] = Now();
  out["all"] = memberNames();
  // A URL equal to the built-in default is reported as an empty string.
  out["testUrl"] = testUrl_ == settings::kDelayTestUrl ? std::string() : testUrl_;
  out["hidden"] = Hidden();
  out["icon"] = Icon();
  out["emptyFallback"] = emptyFallback()->Name();
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velmora::engine::outboundgroup
