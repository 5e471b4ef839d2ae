// The health check of one provider: delay tests of every proxy against the provider's
// test URL and the extra URLs of the groups that use the provider, periodically and on
// demand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/adapter/provider/single_flight.h"
#include "engine/constant/adapter.h"
#include "engine/constant/ranges.h"

namespace velmora::engine::provider {

inline constexpr unsigned kDefaultTestTimeoutMs = 5000;
// Tests of one check that run at once.
inline constexpr std::size_t kMaxConcurrentTests = 10;
// Repeated triggers within this time share the check that ran.
inline constexpr std::chrono::seconds kCheckLifetime{1};

struct HealthCheckOption {
  std::string url;
  unsigned timeoutMs = 0;                 // 0: kDefaultTestTimeoutMs
  std::chrono::milliseconds interval{0};  // 0: no periodic check
  bool lazy = true;
  StatusRanges expected;
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  static std::shared_ptr<HealthCheck> create(std::vector<ProxyPtr> proxies, HealthCheckOption option);
  ~HealthCheck();

  const std::string& url() const { return url_; }
  std::chrono::milliseconds interval() const;
  bool lazy() const { return lazy_; }
  unsigned timeoutMs() const { return timeoutMs_; }
  const StatusRanges& expected() const { return expected_; }
  bool autoCheck() const { return interval().count() != 0; }

  // The periodic loop: one check at once, then one per interval, skipped while lazy and
  // untouched for an interval. Runs until close() or until the health check is gone.
  void process(asio::any_io_executor executor);
  void touch();
  // A provider that reloads its list hands the new members over; a check going on keeps
  // the list it started with.
  void setProxies(std::vector<ProxyPtr> proxies);
  std::vector<ProxyPtr> proxies() const;
  asio::awaitable<void> check();
  void registerExtraUrl(std::string url, StatusRanges expected, std::string_view filter,
                        std::chrono::milliseconds groupInterval);
  void close();

  // The extra URLs with their filter names, for inspection.
  std::map<std::string, std::vector<std::string>> extraUrls() const;

 private:
  struct Extra {
    StatusRanges expected;
    std::vector<std::string> filters;  // names; a proxy is tested when it matches one
  };
  struct Loop;

  HealthCheck(std::vector<ProxyPtr> proxies, HealthCheckOption option);
  asio::awaitable<void> runCheck();
  static asio::awaitable<void> loop(std::weak_ptr<HealthCheck> weak, std::shared_ptr<Loop> state);
  bool skipLazily() const;

  std::vector<ProxyPtr> proxies_;
  std::string url_;
  unsigned timeoutMs_;
  bool lazy_;
  StatusRanges expected_;
  std::atomic<std::int64_t> intervalMs_;
  std::atomic<std::int64_t> lastTouch_{0};  // steady clock, ns; 0 = never
  std::shared_ptr<SingleFlight> flight_;

  mutable std::mutex mu_;  // the proxies, extra URLs and the loop
  std::map<std::string, Extra> extra_;
  std::shared_ptr<Loop> loop_;
};

}  // namespace velmora::engine::provider
