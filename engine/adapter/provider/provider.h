// Proxy providers: named sets of proxies that groups draw their members from. A group's
// own `proxies` list is a provider too (the Compatible kind), so every group reads its
// members the same way and every set of members has one health check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/constant/adapter.h"
#include "engine/constant/ranges.h"

namespace velmora::engine::provider {

enum class VehicleType : std::uint8_t { File, HTTP, Compatible, Inline };
std::string_view toString(VehicleType type);

class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;

  virtual const std::string& Name() const = 0;
  virtual provider::VehicleType VehicleType() const = 0;
  // A copy: providers that reload may replace their list at any time.
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Changes whenever the proxy list changes; groups rebuild their member lists on it.
  virtual std::uint32_t Version() const = 0;
  // Marks the provider as in use, so a lazy health check keeps running.
  virtual void Touch() = 0;
  // One check of every proxy now (shared with a check already running or just done).
  virtual asio::awaitable<void> HealthCheck() = 0;
  // A group that `use`s this provider asks for its own test URL to be checked too.
  virtual void RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                                       unsigned intervalSeconds) = 0;
  virtual std::string HealthCheckURL() const = 0;
  // Starts the provider's background work (the periodic health check) on `executor`.
  virtual Result<> Initial(asio::any_io_executor executor) = 0;
  // The initial load of a provider that reads or downloads its list (then Initial's
  // work); the others only start it.
  virtual asio::awaitable<Result<>> Load(asio::any_io_executor executor) { co_return Initial(std::move(executor)); }
  virtual Result<> Close() = 0;
  virtual std::string MarshalJSON() const = 0;
};

using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;
using ProviderMap = std::unordered_map<std::string, ProxyProviderPtr>;

}  // namespace velmora::engine::provider
