// The provider behind a group's own `proxies` list: a fixed set of proxies with their
// health check. Its version never changes, so groups build their member list once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/provider/healthcheck.h"
#include "engine/adapter/provider/provider.h"

namespace velmora::engine::provider {

class CompatibleProvider final : public ProxyProvider {
 public:
  // Fails with "provider need one proxy at least" for an empty list.
  static Result<std::shared_ptr<CompatibleProvider>> create(std::string name, std::vector<ProxyPtr> proxies,
                                                            std::shared_ptr<provider::HealthCheck> healthCheck);
  ~CompatibleProvider() override;

  const std::string& Name() const override { return name_; }
  provider::VehicleType VehicleType() const override { return VehicleType::Compatible; }
  std::vector<ProxyPtr> Proxies() const override { return proxies_; }
  std::uint32_t Version() const override { return 0; }
  void Touch() override { healthCheck_->touch(); }
  asio::awaitable<void> HealthCheck() override;
  void RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                               unsigned intervalSeconds) override;
  std::string HealthCheckURL() const override { return healthCheck_->url(); }
  Result<> Initial(asio::any_io_executor executor) override;
  Result<> Close() override;
  // {"name", "type": "Proxy", "vehicleType": "Compatible", "proxies": [...], "testUrl",
  //  "expectedStatus"}
  std::string MarshalJSON() const override;

  const std::shared_ptr<provider::HealthCheck>& healthCheck() const { return healthCheck_; }

 private:
  CompatibleProvider(std::string name, std::vector<ProxyPtr> proxies, std::shared_ptr<provider::HealthCheck> hc)
      : name_(std::move(name)), proxies_(std::move(proxies)), healthCheck_(std::move(hc)) {}

  std::string name_;
  std::vector<ProxyPtr> proxies_;
  std::shared_ptr<provider::HealthCheck> healthCheck_;
};

}  // namespace velmora::engine::provider
