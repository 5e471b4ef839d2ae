/*
 * Runs delay tests through a wrapped outbound adapter and keeps the results for readers. A test
 * turns its URL into a destination, sends the request through the adapter and hands the outcome to
 * `record`, which writes it twice: to the general state and to the state of that test URL. Readers
 * and the JSON export work on copies, so they can run while tests append from other threads. The
 * flags are relaxed atomics, each history has its own mutex, and the map of per-URL states has
 * another.
 */
#include "engine/adapter/proxy.h"

#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "engine/adapter/url_test.h"

namespace velmora::engine::adapter {
namespace {

std::atomic<bool> gUnifiedDelay{false};

}  // namespace

void SetUnifiedDelay(bool on) { gUnifiedDelay.store(on, std::memory_order_relaxed); }
bool UnifiedDelay() { return gUnifiedDelay.load(std::memory_order_relaxed); }

// Makes room before appending, so the size never passes kMaxDelayHistory: with 10 entries held,
// the erase keeps the newest 9 and the new one makes 10.
void Proxy::History::push(engine::DelayHistory entry) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxDelayHistory) {
    entries_.erase(entries_.begin(), entries_.end() - (kMaxDelayHistory - 1));
  } else if (entries_.capacity() == 0) {
    // The first entry reserves the full bound, so later appends never reallocate.
    entries_.reserve(kMaxDelayHistory);
  }
  entries_.push_back(entry);
}

std::vector<engine::DelayHistory> Proxy::History::copy() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

std::optional<engine::DelayHistory> Proxy::History::last() const {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return std::nullopt;
  return entries_.back();
}

Proxy::Proxy(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

asio::awaitable<Result<ConnPtr>> Proxy::DialContext(const Metadata& metadata) {
  // Handing on the adapter's (lazy) coroutine keeps the hot path free of an extra frame.
  return adapter_->DialContext(metadata);
}

asio::awaitable<Result<PacketConnPtr>> Proxy::ListenPacketContext(const Metadata& metadata) {
  return adapter_->ListenPacketContext(metadata);
}

// The map's transparent comparator finds a string_view without building a string. The shared
// pointer stays usable after the lock is released; null means that no result was recorded for this
// URL.
std::shared_ptr<Proxy::UrlState> Proxy::findState(std::string_view url) const {
  std::lock_guard lock(extraMu_);
  auto it = extra_.find(url);
  return it == extra_.end() ? nullptr : it->second;
}

std::shared_ptr<Proxy::UrlState> Proxy::stateFor(const std::string& url) {
  std::lock_guard lock(extraMu_);
  auto& slot = extra_[url];
  if (!slot) slot = std::make_shared<UrlState>();
  return slot;
}

// A URL without a state of its own falls back to the general flag, which starts as true, so an
// untested proxy counts as alive.
bool Proxy::AliveForTestUrl(std::string_view url) const {
  if (auto state = findState(url)) return state->alive.load(std::memory_order_relaxed);
  return alive_.load(std::memory_order_relaxed);
}

std::vector<engine::DelayHistory> Proxy::DelayHistory() const { return history_.copy(); }

std::vector<engine::DelayHistory> Proxy::DelayHistoryForTestUrl(std::string_view url) const {
  if (auto state = findState(url)) return state->history.copy();
  return {};
}

std::map<std::string, ProxyState> Proxy::ExtraDelayHistories() const {
  // Only the pointers are copied under the map lock; the histories are read after it is released,
  // so the two kinds of lock are never held together.
  std::map<std::string, std::shared_ptr<UrlState>, std::less<>> states;
  {
    std::lock_guard lock(extraMu_);
    states = extra_;
  }
  std::map<std::string, ProxyState> out;
  for (const auto& [url, state] : states)
    out.emplace(url, ProxyState{state->alive.load(std::memory_order_relaxed), state->history.copy()});
  return out;
}

std::uint16_t Proxy::LastDelayForTestUrl(std::string_view url) const {
  auto state = findState(url);
  if (!state || !state->alive.load(std::memory_order_relaxed)) return kDelayUnknown;
  auto last = state->history.last();
  if (!last || last->Delay == 0) return kDelayUnknown;
  return last->Delay;
}

// `ok` means an answer came back, `satisfied` that its status was an expected one. A 404 after 120
// ms, with only 200 expected, leaves the general state alive with 120 but marks the URL's state
// dead with 0, the value that stands for a failed test.
void Proxy::record(const std::string& url, bool ok, bool satisfied, std::uint16_t delay) {
  const auto now = std::chrono::system_clock::now();
  alive_.store(ok, std::memory_order_relaxed);
  history_.push({now, ok ? delay : std::uint16_t{0}});

  const bool good = ok && satisfied;
  auto state = stateFor(url);
  state->alive.store(good, std::memory_order_relaxed);
  state->history.push({now, good ? delay : std::uint16_t{0}});
}

asio::awaitable<Result<std::uint16_t>> Proxy::URLTest(std::string url, StatusRanges expected) {
  // Keep the record alive while the test runs, even if the configuration that holds it is
  // replaced meanwhile.
  auto self = weak_from_this().lock();
  // Read once, so a setting changed during the test does not alter it midway.
  const bool unified = UnifiedDelay();

  Result<TestOutcome> outcome = fail("url test did not run");
  try {
    auto destination = urlToDestination(url);
    if (!destination)
      outcome = std::unexpected(destination.error());
    else
      outcome = co_await headThroughAdapter(*adapter_, Name(), *destination, unified);
  } catch (const std::exception& e) {
    // A cancelled caller makes the next suspension throw; the outcome is still recorded.
    outcome = failf("url test: {}", e.what());
  } catch (...) {
    outcome = fail("url test: unknown failure");
  }

  const bool ok = outcome.has_value();
  const bool satisfied = ok && rangesAccept(expected, static_cast<std::uint16_t>(outcome->status));
  record(url, ok, satisfied, ok ? outcome->delay : std::uint16_t{0});
  if (!ok) co_return std::unexpected(outcome.error());
  // An unexpected status still returns the measured delay; only the URL's own state shows the
  // mismatch.
  co_return outcome->delay;
}

std::string Proxy::MarshalJSON() const {
  // Parsing without exceptions yields a discarded value on bad input, which the next line turns
  // into an empty object.
  nlohmann::json out = nlohmann::json::parse(adapter_->MarshalJSON(), nullptr, false);
  if (!out.is_object()) out = nlohmann::json::object();

  nlohmann::json history = nlohmann::json::array();
  for (const auto& h : history_.copy()) history.push_back(h);
  nlohmann::json extra = nlohmann::json::object();
  for (const auto& [url, state] : ExtraDelayHistories()) extra[url] = state;
  const auto info = adapter_->ProxyInfo();

  out["history"] = std::move(history);
  out["extra"] = std::move(extra);
  out["alive"] = alive_.load(std::memory_order_relaxed);
  out["name"] = Name();
  out["udp"] = SupportUDP();
  out["uot"] = SupportUOT();
  out["xudp"] = info.XUDP;
  out["tfo"] = info.TFO;
  out["mptcp"] = info.MPTCP;
  out["smux"] = info.SMUX;
  out["interface"] = info.Interface;
  out["routing-mark"] = info.RoutingMark;
  out["provider-name"] = info.ProviderName;
  out["dialer-proxy"] = info.DialerProxy;
  // Invalid UTF-8, in a name for instance, is replaced rather than making dump throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<engine::Proxy> NewProxy(ProxyAdapterPtr adapter) { return std::make_shared<Proxy>(std::move(adapter)); }

}  // namespace velmora::engine::adapter
