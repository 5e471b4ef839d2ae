/*
 * Picks a member afresh for each dial or query: findAliveProxy walks the members in order and
 * takes the first one alive for the test URL, unless `fixed_` names a member to prefer. Set,
 * ForceSet and the walk itself change `fixed_`, so it is guarded by `mu_`. Dials go through
 * GroupBase's watched calls, whose failures can start a health check that changes the next pick.
 */
#include "engine/adapter/outboundgroup/fallback.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/common/asio.h"

namespace velmora::engine::outboundgroup {

using namespace asio::experimental::awaitable_operators;

// Everything that can fail happens in prepareBase, before the object exists. The constructor is
// private, which rules out std::make_shared.
Result<std::shared_ptr<Fallback>> Fallback::create(GroupBaseOption option, FallbackOption fallback) {
  option.type = AdapterType::Fallback;
  auto base = prepareBase(std::move(option));
  if (!base) return std::unexpected(base.error());
  return std::shared_ptr<Fallback>(new Fallback(std::move(*base), std::move(fallback)));
}

Fallback::Fallback(PreparedBase base, FallbackOption option) : GroupBase(std::move(base)), option_(std::move(option)) {}

std::string Fallback::fixed() const {
  std::lock_guard lock(mu_);
  return fixed_;
}

ProxyPtr Fallback::findAliveProxy(bool touch) const {
  auto members = GetProxies(touch);
  const auto& url = option_.testUrl;
  // Taken after GetProxies, so providers are not touched or collected under this lock.
  std::unique_lock lock(mu_);
  bool walking = fixed_.empty();
  for (const auto& p : *members) {
    if (walking) {
      if (p->AliveForTestUrl(url)) return p;
      continue;
    }
    // With members A, B, C and B fixed, A is passed over even when alive. If B is dead, the pin is
    // dropped and this call goes on with C.
    if (p->Name() != fixed_) continue;
    if (p->AliveForTestUrl(url)) return p;
    // The fixed member died: the group falls back on its own from here on.
    fixed_.clear();
    walking = true;
  }
  // A fixed name that is not a member (a provider dropped it) must not pin the group to
  // its first member, dead or not: walk as if none were fixed, and keep the name for when
  // the member comes back.
  if (!walking)
    for (const auto& p : *members)
      if (p->AliveForTestUrl(url)) return p;
  // The list has at least one entry, because GetProxies substitutes the empty fallback for an
  // empty result.
  return members->front();
}

std::string Fallback::Now() const { return findAliveProxy(false)->Name(); }

Result<> Fallback::Set(std::string_view name) {
  auto members = GetProxies(false);
  ProxyPtr member;
  for (const auto& p : *members)
    if (p->Name() == name) {
      member = p;
      break;
    }
  if (!member) return fail("proxy not exist");
  {
    std::lock_guard lock(mu_);
    fixed_ = std::string(name);
  }
  // The coroutine owns copies of the member and the test settings, so it does not need the group
  // to outlive it.
  if (!member->AliveForTestUrl(option_.testUrl) && executor()) {
    asio::co_spawn(
        executor(),
        [member, url = option_.testUrl, expected = option_.expected]() -> asio::awaitable<void> {
          (void)co_await withTimeout(member->URLTest(url, expected), kSetTestTimeout);
        },
        asio::detached);
  }
  return {};
}

// Accepts a name that is not a member, which then has no effect until such a member appears. An
// empty name removes the pin.
void Fallback::ForceSet(std::string name) {
  std::lock_guard lock(mu_);
  fixed_ = std::move(name);
}

asio::awaitable<Result<ConnPtr>> Fallback::DialContext(const Metadata& metadata) {
  // Dials touch the providers; the queries below pass false, so looking at the group does not
  // count as using it.
  return dialWatched(findAliveProxy(true), metadata);
}

asio::awaitable<Result<PacketConnPtr>> Fallback::ListenPacketContext(const Metadata& metadata) {
  return listenWatched(findAliveProxy(true), metadata);
}

bool Fallback::SupportUDP() const { return !option_.disableUDP && findAliveProxy(false)->SupportUDP(); }

bool Fallback::IsL3Protocol(const Metadata& metadata) const { return findAliveProxy(false)->IsL3Protocol(metadata); }

std::shared_ptr<Proxy> Fallback::Unwrap(const Metadata&, bool touch) { return findAliveProxy(touch); }

std::string Fallback::MarshalJSON() const { return testedGroupJson(option_.testUrl, option_.expectedStatus, fixed()); }

}  // namespace velmora::engine::outboundgroup
