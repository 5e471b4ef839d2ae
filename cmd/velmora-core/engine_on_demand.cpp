/*
 * Stands in front of an engine host that may not exist yet and forwards calls to it. Calls that go
 * through host() make the engine on first need, while those that read ready_ give a fixed idle
 * answer as long as it is null. Most engine coroutines are moved onto ex_ with runOn, and starts
 * and stops are reported through tell so that the owner can follow demand.
 */
#include "cmd/velmora-core/engine_on_demand.h"

#include "engine/common/asio.h"

namespace velmora::core {

namespace asio = boost::asio;
using nimbracore::EngineHost;

OnDemandEngineHost::OnDemandEngineHost(asio::any_io_executor engineExecutor, std::unique_ptr<EngineHost> host,
                                       Demand demand)
    : ex_(std::move(engineExecutor)), demand_(std::move(demand)), host_(std::move(host)) {
  // Uses up the once flag, so that host() never calls make_, which is empty in this case.
  std::call_once(once_, [this] { ready_.store(host_.get(), std::memory_order_release); });
  tell(false);
}

// The pointer is published with release order after host_ is set, so a thread that loads it with
// acquire sees a finished host. If make_ throws, the flag stays unused and the next call tries
// again.
EngineHost& OnDemandEngineHost::host() {
  std::call_once(once_, [this] {
    host_ = make_();
    ready_.store(host_.get(), std::memory_order_release);
    tell(false);
  });
  return *host_;
}

// Commands make the host; the status getters and the commands that only act on a live
// engine answer for a host that was never made: nothing runs, nothing was counted.

asio::awaitable<Result<nimbracore::StartResult>> OnDemandEngineHost::StartDesktop(nimbracore::StartRequest request) {
  EngineHost& h = host();
  // Announced before the start so that the engine's context can be ready to run it. The second
  // report carries the real state, so a failed start withdraws the demand.
  tell(true);
  auto start = h.StartDesktop(std::move(request));
  auto result = co_await engine::runOn(ex_, std::move(start));
  tell(h.running());
  co_return result;
}

asio::awaitable<void> OnDemandEngineHost::Stop() {
  EngineHost* h = ready_.load(std::memory_order_acquire);
  // A host that was never made has nothing to stop, and stopping must not create one.
  if (h == nullptr) co_return;
  auto stop = h->Stop();
  co_await engine::runOn(ex_, std::move(stop));
  tell(h->running());
}

asio::awaitable<Result<>> OnDemandEngineHost::SetMode(std::string mode) {
  auto op = host().SetMode(std::move(mode));
  co_return co_await engine::runOn(ex_, std::move(op));
}

asio::awaitable<Result<>> OnDemandEngineHost::SelectProxy(std::string groupName, std::string proxyName) {
  auto op = host().SelectProxy(std::move(groupName), std::move(proxyName));
  co_return co_await engine::runOn(ex_, std::move(op));
}

asio::awaitable<int> OnDemandEngineHost::TestDelay(std::string proxyName, std::string testUrl, int timeoutMs) {
  auto op = host().TestDelay(std::move(proxyName), std::move(testUrl), timeoutMs);
  co_return co_await engine::runOn(ex_, std::move(op));
}

asio::awaitable<std::string> OnDemandEngineHost::GetProxiesJson() {
  auto op = host().GetProxiesJson();
  co_return co_await engine::runOn(ex_, std::move(op));
}

nimbracore::TrafficFigures OnDemandEngineHost::traffic() {
  if (EngineHost* h = ready_.load(std::memory_order_acquire)) return h->traffic();
  return {};
}

void OnDemandEngineHost::closeAllConnections() {
  if (EngineHost* h = ready_.load(std::memory_order_acquire)) h->closeAllConnections();
}

void OnDemandEngineHost::reloadNetwork() {
  if (EngineHost* h = ready_.load(std::memory_order_acquire)) h->reloadNetwork();
}

asio::awaitable<std::string> OnDemandEngineHost::GetConnectionsJson() {
  // Awaited directly on the caller's context, without the move to ex_ that the other coroutines
  // make.
  if (EngineHost* h = ready_.load(std::memory_order_acquire)) co_return co_await h->GetConnectionsJson();
  co_return R"({"connections":[],"uploadTotal":0,"downloadTotal":0,"count":0})";
}

bool OnDemandEngineHost::closeConnection(const std::string& id) {
  EngineHost* h = ready_.load(std::memory_order_acquire);
  return h != nullptr && h->closeConnection(id);
}

asio::awaitable<Result<std::string>> OnDemandEngineHost::ExplainRuleJson(nimbracore::ExplainRequest request) {
  // running() is true only when the host exists, so the host() call below never creates one.
  if (!running()) co_return fail("core is not running");
  auto op = host().ExplainRuleJson(std::move(request));
  co_return co_await engine::runOn(ex_, std::move(op));
}

// Goes through host(), so unlike the other plain getters it makes the engine if there is none.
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
