#include "engine/adapter/outboundgroup/urltest.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

namespace velmora::engine::outboundgroup {

Result<std::shared_ptr<URLTest>> URLTest::create(GroupBaseOption option, URLTestOption urlTest) {
  option.type = AdapterType::URLTest;
  auto base = prepareBase(std::move(option));
  if (!base) return std::unexpected(base.error());
  return std::shared_ptr<URLTest>(new URLTest(std::move(*base), std::move(urlTest)));
}

URLTest::URLTest(PreparedBase base, URLTestOption option) : GroupBase(std::move(base)), option_(std::move(option)) {}

std::string URLTest::fixed() const {
  std::lock_guard lock(fixedMu_);
  return fixed_;
}

// Drops only the cached answer. fastNode_ stays, so the next computation still gives the current
// member its tolerance.
void URLTest::resetFast() {
  std::lock_guard lock(fastMu_);
  result_.reset();
}

ProxyPtr URLTest::fast(bool touch) const {
  ProxyPtr out;
  bool cached = false;
  {
    std::lock_guard lock(fastMu_);
    if (result_ && std::chrono::steady_clock::now() - resultAt_ < kFastLifetime) {
      out = result_;
      cached = true;
    } else {
      out = computeFast(touch);  // touches the providers itself
      result_ = out;
      resultAt_ = std::chrono::steady_clock::now();
    }
  }
  // A caller served from the cache still counts as traffic through the group.
  if (touch && cached)
    for (const auto& p : Providers()) p->Touch();
  return out;
}

// Runs under fastMu_.
ProxyPtr URLTest::computeFast(bool touch) const {
  auto members = GetProxies(touch);
  const auto& url = option_.testUrl;
  // A pin wins only while its member is alive. Otherwise the measured choice below applies, and
  // the pin is kept for when the member recovers.
  if (auto name = fixed(); !name.empty()) {
    for (const auto& p : *members) {
      if (p->Name() == name && p->AliveForTestUrl(url)) {
        fastNode_ = p;
        return p;
      }
    }
  }

  ProxyPtr candidate = members->front();
  std::uint16_t minDelay = candidate->LastDelayForTestUrl(url);
  bool fastPresent = false;
  for (std::size_t i = 0; i < members->size(); ++i) {
    const auto& p = (*members)[i];
    // The current member may be the first one too: it is still there and keeps its
    // tolerance.
    if (fastNode_ && p->Name() == fastNode_->Name()) fastPresent = true;
    // The first member is already the starting candidate, alive or not; later ones compete only
    // when alive.
    if (i == 0 || !p->AliveForTestUrl(url)) continue;
    const auto delay = p->LastDelayForTestUrl(url);
    // Strictly less, so on equal delays the earlier member wins.
    if (delay < minDelay) {
      candidate = p;
      minDelay = delay;
    }
  }
  // 16-bit on purpose: the sum wraps as the delays themselves do.
  const std::uint16_t bound = static_cast<std::uint16_t>(minDelay + option_.tolerance);
  // With a best delay of 100 and a tolerance of 50, a current member at 150 stays and one at 151
  // is replaced.
  if (!fastNode_ || !fastPresent || !fastNode_->AliveForTestUrl(url) || fastNode_->LastDelayForTestUrl(url) > bound)
    fastNode_ = candidate;
  return fastNode_;
}

std::string URLTest::Now() const { return fast(false)->Name(); }

Result<> URLTest::Set(std::string_view name) {
  auto members = GetProxies(false);
  for (const auto& p : *members) {
    if (p->Name() != name) continue;
    {
      std::lock_guard lock(fixedMu_);
      fixed_ = std::string(name);
    }
    // Called after fixedMu_ is released: computeFast takes fixedMu_ while fastMu_ is held, so
    // nesting them the other way round here could deadlock.
    resetFast();
    return {};
  }
  return fail("proxy not exist");
}

void URLTest::ForceSet(std::string name) {
  {
    std::lock_guard lock(fixedMu_);
    fixed_ = std::move(name);
  }
  resetFast();
}

asio::awaitable<void> URLTest::healthCheck() {
  resetFast();
  co_await GroupBase::healthCheck();
  // Callers during the check may have cached a choice based on partly updated delays, so it is
  // dropped again once the check is done.
  resetFast();
}

asio::awaitable<Result<ConnPtr>> URLTest::DialContext(const Metadata& metadata) {
  // Not a coroutine itself, so the member is picked when this is called, not when the result is
  // awaited.
  return dialWatched(fast(true), metadata);
}

asio::awaitable<Result<PacketConnPtr>> URLTest::ListenPacketContext(const Metadata& metadata) {
  return listenWatched(fast(true), metadata);
}

bool URLTest::SupportUDP() const { return !option_.disableUDP && fast(false)->SupportUDP(); }

bool URLTest::IsL3Protocol(const Metadata& metadata) const { return fast(false)->IsL3Protocol(metadata); }

std::shared_ptr<Proxy> URLTest::Unwrap(const Metadata&, bool touch) { return fast(touch); }

std::string URLTest::MarshalJSON() const { return testedGroupJson(option_.testUrl, option_.expectedStatus, fixed()); }

}  // namespace velmora::engine::outboundgroup
