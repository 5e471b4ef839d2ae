// Proxy groups: outbounds that hand each connection to one of their members. GroupBase
// holds what every kind shares: the member list drawn from the providers (filtered and
// cached by provider versions), the empty-fallback member, and the reaction to dial
// failures that brings a health check forward.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/provider/provider.h"
#include "engine/constant/adapter.h"

namespace re2 {
class RE2;
}

namespace velmora::engine::outboundgroup {

using ProxyList = std::vector<ProxyPtr>;
using ProxyListPtr = std::shared_ptr<const ProxyList>;

inline constexpr unsigned kDefaultTestTimeoutMs = 5000;
inline constexpr unsigned kDefaultMaxFailedTimes = 5;

// The operations interfaces and the engine host use beyond those of an outbound.
class ProxyGroup : public outbound::Base {
 public:
  using outbound::Base::Base;

  // Name of the member connections go to now ("" for load-balance, which picks per
  // connection).
  virtual std::string Now() const = 0;
  virtual const std::vector<provider::ProxyProviderPtr>& Providers() const = 0;
  // The current member list; never empty (the empty-fallback member stands in).
  virtual ProxyListPtr Proxies() const = 0;
  virtual void Touch() = 0;
  // Tests every member at once; delays of the members whose test went through. Empty:
  // "get delay: all proxies timeout". Bound it by cancelling (a timer and `||`).
  virtual asio::awaitable<Result<std::map<std::string, std::uint16_t>>> URLTest(std::string url,
                                                                                StatusRanges expected) = 0;
  virtual bool Hidden() const = 0;
  virtual const std::string& Icon() const = 0;
};

// Groups whose choice can be set: select, url-test, fallback.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // "proxy not exist" unless `name` is a current member; the choice is then unchanged.
  virtual Result<> Set(std::string_view name) = 0;
  // Stores the name unchecked (restoring a recorded choice).
  virtual void ForceSet(std::string name) = 0;
};

struct GroupBaseOption {
  std::string name;
  AdapterType type = AdapterType::Selector;
  std::string filter;           // expressions separated by '`'
  std::string excludeFilter;    // expressions separated by '`'
  std::string excludeType;      // adapter type names separated by '|'
  unsigned testTimeoutMs = 0;   // 0: kDefaultTestTimeoutMs
  unsigned maxFailedTimes = 0;  // 0: kDefaultMaxFailedTimes
  std::vector<provider::ProxyProviderPtr> providers;
  ProxyPtr emptyFallback;  // required
  bool hidden = false;
  std::string icon;
  // Where background work of the group runs when no connection's executor is at hand.
  asio::any_io_executor executor;
};

using Expressions = std::vector<std::shared_ptr<const re2::RE2>>;

// Compiled `filter` / `exclude-filter` text: each part between '`' is one expression
// (an empty text gives none). Fails with "invalid filter regex '<part>': <reason>" for a
// part RE2 refuses.
Result<Expressions> compileFilters(std::string_view text);
// Whether one expression finds a match anywhere in `name`.
bool matchesAny(const Expressions& expressions, const std::string& name);
bool matches(const re2::RE2& expression, const std::string& name);

// What a group kind's constructor needs besides its own keys; built by prepareBase().
struct PreparedBase {
  GroupBaseOption option;
  Expressions filters;
  Expressions excludeFilters;
};

// Applies the defaults of the time-out and the failure limit and compiles the filters.
Result<PreparedBase> prepareBase(GroupBaseOption option);

class GroupBase : public ProxyGroup, public std::enable_shared_from_this<GroupBase> {
 public:
  const std::vector<provider::ProxyProviderPtr>& Providers() const override { return providers_; }
  ProxyListPtr Proxies() const override { return GetProxies(false); }
  void Touch() override;
  asio::awaitable<Result<std::map<std::string, std::uint16_t>>> URLTest(std::string url,
                                                                        StatusRanges expected) override;
  bool Hidden() const override { return hidden_; }
  const std::string& Icon() const override { return icon_; }
  std::shared_ptr<Proxy> Unwrap(const Metadata& metadata, bool touch) override = 0;

  // The member list; `touch` marks the providers as in use first.
  ProxyListPtr GetProxies(bool touch) const;
  const ProxyPtr& emptyFallback() const { return emptyFallback_; }
  unsigned testTimeoutMs() const { return testTimeoutMs_; }
  unsigned maxFailedTimes() const { return maxFailedTimes_; }

  // Runs the health check of every provider at once, unless one is running already
  // (url-test also forgets its cached choice before and after).
  virtual asio::awaitable<void> healthCheck();
  bool healthCheckRunning() const { return checking_.load(); }
  int failedTimes() const;

 protected:
  explicit GroupBase(PreparedBase prepared);

  // Dial failure and success bookkeeping (url-test and fallback). `executor` runs the
  // background reaction.
  void onDialFailed(AdapterType memberType, const Error& error, asio::any_io_executor executor);
  void onDialSuccess();
  // A connection from `member`: the group joins its chain, and a connection whose
  // handshake waits for the first write reports that write's outcome as the dial's.
  ConnPtr finishDial(ConnPtr conn, AdapterType memberType, bool watchFailures);
  // A dial through the chosen member with the failure bookkeeping of url-test and
  // fallback. The member is taken by value: it must outlive the suspended dial.
  asio::awaitable<Result<ConnPtr>> dialWatched(ProxyPtr member, const Metadata& metadata);
  asio::awaitable<Result<PacketConnPtr>> listenWatched(ProxyPtr member, const Metadata& metadata);
  // The JSON form of the groups that test their members (url-test, fallback).
  std::string testedGroupJson(const std::string& testUrl, const std::string& expectedStatus,
                              const std::string& fixed) const;

  const asio::any_io_executor& executor() const { return executor_; }

  // Names of the current members, in order.
  std::vector<std::string> memberNames() const;

 private:
  ProxyListPtr collect() const;

  Expressions filters_;
  Expressions excludeFilters_;
  std::vector<std::string> excludeTypes_;  // lower case
  std::vector<provider::ProxyProviderPtr> providers_;
  ProxyPtr emptyFallback_;
  ProxyListPtr emptyList_;
  bool hidden_;
  std::string icon_;
  unsigned testTimeoutMs_;
  unsigned maxFailedTimes_;
  asio::any_io_executor executor_;

  mutable std::mutex listMu_;
  mutable std::vector<std::uint32_t> versions_;
  mutable ProxyListPtr cached_;

  mutable std::mutex failMu_;
  int failedTimes_ = 0;
  std::chrono::steady_clock::time_point failedTime_;
  std::atomic<bool> checking_{false};
};

}  // namespace velmora::engine::outboundgroup
