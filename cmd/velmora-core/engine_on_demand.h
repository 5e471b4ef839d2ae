// The engine host made on first use. Until the UI first asks for the engine, an idle
// daemon carries none of it: no tunnel, no statistics tick, no worker threads. It also
// tells the daemon when the engine is wanted, so the I/O pool can follow.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "nimbracore/engine_host.h"

namespace velmora::core {

class OnDemandEngineHost final : public nimbracore::EngineHost {
 public:
  using Factory = std::function<std::unique_ptr<nimbracore::EngineHost>()>;
  // Called with true before every start, and after every start and stop with whether the
  // engine runs then.
  using Demand = std::function<void(bool running)>;
  OnDemandEngineHost(Factory make, Demand demand) : make_(std::move(make)), demand_(std::move(demand)) {}
  // Over a host that already exists.
  OnDemandEngineHost(std::unique_ptr<nimbracore::EngineHost> host, Demand demand);

  // Whether the real host exists yet.
  bool created() const { return ready_.load(std::memory_order_acquire) != nullptr; }

  boost::asio::awaitable<Result<nimbracore::StartResult>> StartDesktop(nimbracore::StartRequest request) override;
  boost::asio::awaitable<void> Stop() override;
  boost::asio::awaitable<Result<>> SetMode(std::string mode) override;
  boost::asio::awaitable<Result<>> SelectProxy(std::string groupName, std::string proxyName) override;
  boost::asio::awaitable<int> TestDelay(std::string proxyName, std::string testUrl, int timeoutMs) override;
  boost::asio::awaitable<std::string> GetProxiesJson() override;
  nimbracore::TrafficFigures traffic() override;
  void closeAllConnections() override;
  std::string modeName() override;
  bool running() override;
  int mixedPort() override;
  bool allowLan() override;
  bool tunEnabled() override;

 private:
  nimbracore::EngineHost& host();
  void tell(bool running) {
    if (demand_) demand_(running);
  }

  Factory make_;
  Demand demand_;
  std::once_flag once_;
  std::unique_ptr<nimbracore::EngineHost> host_;
  std::atomic<nimbracore::EngineHost*> ready_{nullptr};
};

}  // namespace velmora::core
