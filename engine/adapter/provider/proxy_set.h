// A proxy provider that draws its nodes from a list of its own: a file in the home
// directory, a download (cached in such a file), or entries given inline. Each load
// parses every entry, applies the provider's overrides and filters and swaps the whole
// list in; an entry that cannot be built is logged and left out, so one bad node never
// empties the provider.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "engine/adapter/provider/fetcher.h"
#include "engine/adapter/provider/healthcheck.h"
#include "engine/adapter/provider/provider.h"

namespace velmora::engine::provider {

struct ProxySetOption {
  std::string name;
  VehicleOption vehicle;
  YAML::Node inlinePayload;               // Inline: the `payload` list of proxy entries
  std::string filter;                     // expressions separated by '`'; a node must match one
  std::string excludeFilter;              // a node matching one is left out
  std::vector<std::string> excludeTypes;  // proxy types left out (any case)
  YAML::Node override;                    // keys set on every entry before it is built
  HealthCheckOption healthCheck;          // an empty URL: no checks
};

class ProxySetProvider final : public ProxyProvider, public std::enable_shared_from_this<ProxySetProvider> {
 public:
  // The largest `override`, in nodes with its aliases expanded: it is copied onto every
  // entry, and a few keys are all any subscription sets there.
  static constexpr std::size_t kMaxOverrideNodes = 4096;

  // Fails for a filter that is not a valid expression or an override past the limit.
  static Result<std::shared_ptr<ProxySetProvider>> create(ProxySetOption option, ProxyLookup lookup);
  ~ProxySetProvider() override;

  const std::string& Name() const override { return option_.name; }
  provider::VehicleType VehicleType() const override { return option_.vehicle.type; }
  std::vector<ProxyPtr> Proxies() const override;
  std::uint32_t Version() const override { return version_.load(std::memory_order_acquire); }
  void Touch() override { healthCheck_->touch(); }
  asio::awaitable<void> HealthCheck() override;
  void RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                               unsigned intervalSeconds) override;
  std::string HealthCheckURL() const override { return healthCheck_->url(); }
  Result<> Initial(asio::any_io_executor executor) override;
  asio::awaitable<Result<>> Load(asio::any_io_executor executor) override;
  Result<> Close() override;
  // {"name", "type": "Proxy", "vehicleType", "proxies", "testUrl", "expectedStatus", "updatedAt"}
  std::string MarshalJSON() const override;

  // One read or download now; true when the list changed.
  asio::awaitable<Result<bool>> Update();
  const std::shared_ptr<provider::HealthCheck>& healthCheck() const { return healthCheck_; }

  // The nodes a list's bytes give (exposed for tests and the loader's checks).
  Result<std::vector<ProxyPtr>> parseList(const YAML::Node& entries) const;

 private:
  struct Filters;
  ProxySetProvider(ProxySetOption option, std::unique_ptr<Filters> filters, ProxyLookup lookup);
  Result<Commit> prepare(std::string_view bytes);
  // The nodes of `count` entries; `entryAt` hands out each entry as a node of its own.
  using EntryAt = std::function<YAML::Node(std::size_t)>;
  Result<std::vector<ProxyPtr>> parseEntries(std::size_t count, const EntryAt& entryAt) const;
  void install(std::vector<ProxyPtr> proxies);

  ProxySetOption option_;
  std::unique_ptr<Filters> filters_;
  ProxyLookup lookup_;  // the nodes' dialer proxies
  std::shared_ptr<provider::HealthCheck> healthCheck_;
  std::shared_ptr<Fetcher> fetcher_;
  std::atomic<std::shared_ptr<const std::vector<ProxyPtr>>> proxies_;
  std::atomic<std::uint32_t> version_{0};
  std::atomic<bool> checkStarted_{false};
};

}  // namespace velmora::engine::provider
