// The interfaces of the engine's outbounds: ProxyAdapter (one outbound: a protocol
// adapter, a built-in, a group) and Proxy (a named outbound with delay state, the entries
// of the proxy map).
//
// Dial operations are coroutines on the engine's io_context; callers co_await them
// directly. Cancellation and time-outs are Asio's: a caller bounds a dial with a timer and
// the awaitable operators (`co_await (proxy->DialContext(m) || timer.async_wait(...))`) or
// by binding a cancellation slot; implementations let the cancellation through to their
// socket operations and return an error when cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/constant/conn.h"
#include "engine/constant/enums.h"
#include "engine/constant/metadata.h"
#include "engine/constant/ranges.h"

namespace velmora::engine {

struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;
};

class Proxy;

class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;

  virtual const std::string& Name() const = 0;
  virtual AdapterType Type() const = 0;
  // "host:port" of the server; empty for built-ins and groups.
  virtual std::string Addr() const = 0;

  // The returned connection carries the chain of adapters it passed (Conn::Chains).
  virtual asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& metadata) = 0;
  virtual asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& metadata) = 0;

  virtual bool SupportUDP() const = 0;
  virtual bool SupportUOT() const = 0;
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  virtual engine::ProxyInfo ProxyInfo() const = 0;

  // The proxy this adapter would use next for the metadata; null for a final adapter.
  // Groups answer their current member; `touch` marks their providers as in use.
  virtual std::shared_ptr<Proxy> Unwrap(const Metadata& metadata, bool touch) = 0;

  // A rematch outbound rewrites the metadata (RematchName, SpecialRules) for the next
  // rule walk here, since dials only read it. Every other adapter leaves it unchanged.
  virtual Result<> RewriteMetadata(Metadata& /*metadata*/) { return {}; }

  // A JSON object (text).
  virtual std::string MarshalJSON() const = 0;
  virtual Result<> Close() = 0;
};

using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// One delay test: when it ended and its delay in milliseconds (0 for a failed test).
struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  std::uint16_t Delay = 0;
};

// The state kept per test URL, as reported.
struct ProxyState {
  bool Alive = true;
  std::vector<engine::DelayHistory> History;
};

// JSON: {"time": RFC 3339 with nanoseconds in UTC, "delay": n} and {"alive", "history"}.
std::string formatDelayTime(std::chrono::system_clock::time_point time);
void to_json(nlohmann::json& out, const DelayHistory& entry);
void to_json(nlohmann::json& out, const ProxyState& state);

// "Never measured" and "failed" as LastDelayForTestUrl reports them.
inline constexpr std::uint16_t kDelayUnknown = 0xFFFF;

class Proxy : public ProxyAdapter {
 public:
  virtual const ProxyAdapterPtr& Adapter() const = 0;

  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  // Copies, oldest first.
  virtual std::vector<engine::DelayHistory> DelayHistory() const = 0;
  virtual std::vector<engine::DelayHistory> DelayHistoryForTestUrl(std::string_view url) const = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // kDelayUnknown when the URL was never tested, is not alive or its last delay is 0.
  virtual std::uint16_t LastDelayForTestUrl(std::string_view url) const = 0;

  // One HEAD request to `url` through this proxy; the delay in milliseconds. An empty
  // `expected` accepts any status. The outcome is recorded whatever the result.
  virtual asio::awaitable<Result<std::uint16_t>> URLTest(std::string url, StatusRanges expected) = 0;
};

using ProxyPtr = std::shared_ptr<Proxy>;
using ProxyMap = std::unordered_map<std::string, std::shared_ptr<Proxy>>;

}  // namespace velmora::engine
