// The engine host made on first use. Until the UI first asks for the engine, an idle
// daemon carries none of it: no tunnel, no statistics tick, no worker threads. The
// engine's coroutines run on the engine's own context, whatever context calls them, and
// the host tells the daemon when the engine is wanted, so that context's pool can follow.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "nimbracore/engine_host.h"

namespace velmora::core {

class OnDemandEngineHost final : public nimbracore::EngineHost {
 public:
  using Factory = std::function<std::unique_ptr<nimbracore::EngineHost>()>;
  // Called with false once the host is made, with true before every start, and after
  // every start and stop with whether the engine runs then.
  using Demand = std::function<void(bool running)>;
  OnDemandEngineHost(boost::asio::any_io_executor engineExecutor, Factory make, Demand demand)
      : ex_(std::move(engineExecutor)), make_(std::move(make)), demand_(std::move(demand)) {}
  // Over a host that already exists.
  OnDemandEngineHost(boost::asio::any_io_executor engineExecutor, std::unique_ptr<nimbracore::EngineHost> host,
                     Demand demand);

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
  void reloadNetwork() override;
  boost::asio::awaitable<std::string> GetConnectionsJson() override;
  bool closeConnection(const std::string& id) override;
  boost::asio::awaitable<Result<std::string>> ExplainRuleJson(nimbracore::ExplainRequest request) override;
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

  boost::asio::any_io_executor ex_;
  Factory make_;
  Demand demand_;
  std::once_flag once_;
  std::unique_ptr<nimbracore::EngineHost> host_;
  std::atomic<nimbracore::EngineHost*> ready_{nullptr};
};

}  // namespace velmora::core
