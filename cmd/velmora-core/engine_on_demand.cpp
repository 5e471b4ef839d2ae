#include "cmd/velmora-core/engine_on_demand.h"

namespace velmora::core {

namespace asio = boost::asio;
using nimbracore::EngineHost;

OnDemandEngineHost::OnDemandEngineHost(std::unique_ptr<EngineHost> host, Demand demand)
    : demand_(std::move(demand)), host_(std::move(host)) {
  std::call_once(once_, [this] { ready_.store(host_.get(), std::memory_order_release); });
}

EngineHost& OnDemandEngineHost::host() {
  std::call_once(once_, [this] {
    host_ = make_();
    ready_.store(host_.get(), std::memory_order_release);
  });
  return *host_;
}

// Commands make the host; the status getters and the commands that only act on a live
// engine answer for a host that was never made: nothing runs, nothing was counted.

asio::awaitable<Result<nimbracore::StartResult>> OnDemandEngineHost::StartDesktop(nimbracore::StartRequest request) {
  tell(true);
  EngineHost& h = host();
  auto result = co_await h.StartDesktop(std::move(request));
  tell(h.running());
  co_return result;
}

asio::awaitable<void> OnDemandEngineHost::Stop() {
  if (EngineHost* h = ready_.load(std::memory_order_acquire)) {
    co_await h->Stop();
    tell(h->running());
  }
}

asio::awaitable<Result<>> OnDemandEngineHost::SetMode(std::string mode) {
  co_return co_await host().SetMode(std::move(mode));
}

asio::awaitable<Result<>> OnDemandEngineHost::SelectProxy(std::string groupName, std::string proxyName) {
  co_return co_await host().SelectProxy(std::move(groupName), std::move(proxyName));
}

asio::awaitable<int> OnDemandEngineHost::TestDelay(std::string proxyName, std::string testUrl, int timeoutMs) {
  co_return co_await host().TestDelay(std::move(proxyName), std::move(testUrl), timeoutMs);
}

asio::awaitable<std::string> OnDemandEngineHost::GetProxiesJson() { co_return co_await host().GetProxiesJson(); }

nimbracore::TrafficFigures OnDemandEngineHost::traffic() {
  if (EngineHost* h = ready_.load(std::memory_order_acquire)) return h->traffic();
  return {};
}

void OnDemandEngineHost::closeAllConnections() {
  if (EngineHost* h = ready_.load(std::memory_order_acquire)) h->closeAllConnections();
}

std::string OnDemandEngineHost::modeName() { return host().modeName(); }

bool OnDemandEngineHost::running() {
  EngineHost* h = ready_.load(std::memory_order_acquire);
  return h != nullptr && h->running();
}

int OnDemandEngineHost::mixedPort() {
  EngineHost* h = ready_.load(std::memory_order_acquire);
  return h != nullptr ? h->mixedPort() : 0;
}

bool OnDemandEngineHost::allowLan() {
  EngineHost* h = ready_.load(std::memory_order_acquire);
  return h != nullptr && h->allowLan();
}

bool OnDemandEngineHost::tunEnabled() {
  EngineHost* h = ready_.load(std::memory_order_acquire);
  return h != nullptr && h->tunEnabled();
}

}  // namespace velmora::core
