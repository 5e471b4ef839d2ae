// AppController: the subscription's nodes, their delay tests and the selected node.
#include <algorithm>
#include <utility>
#include <vector>

#include <QNetworkAccessManager>
#include <QUrl>

#include "app/core/app_controller.h"
#include "app/core/app_controller_tasks.h"
#include "app/core/errors.h"
#include "app/core/quick_sites.h"
#include "app/core/subscription.h"
#include "app/core/validation.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;

namespace {

using detail::Failure;
using detail::failureOf;
using detail::settle;
using detail::Settled;

const QString kNoSubscribeUrlMessage = u"暂未获取到订阅地址，请重新登录"_s;

// Delay tests in flight at once during a test of all nodes.
constexpr qsizetype kDelayTestsAtOnce = 64;

}  // namespace

QCoro::Task<void> AppController::syncSubscription() {
  const Liveness::Token alive = life_.token();
  if (!subscription_ || subscription_->subscribeUrl.isEmpty()) {
    co_await refreshAccount(false);
    alive.check();
  }
  if (!subscription_ || subscription_->subscribeUrl.isEmpty()) throw ApiError(kNoSubscribeUrlMessage, 0);
  const QString text = co_await fetchSubscription(web_, subscription_->subscribeUrl);
  alive.check();
  cachedYaml_ = text;
  co_await prefs_->setString(QString::fromLatin1(prefs::kCachedYaml), text);
  alive.check();
  if (status_ == Status::Connected) {
    co_await disconnect();
    alive.check();
    co_await connect();
  } else {
    applyOfflineNodes(text);
    notify();
  }
}

QCoro::Task<void> AppController::refreshProxies() {
  if (status_ != Status::Connected) co_return;
  const Liveness::Token alive = life_.token();
  Settled<ProxiesSnapshot> settled = co_await settle(core_->getProxies());
  // Never fails: a gone controller or a failed query changes nothing.
  if (!alive || !settled.value) co_return;
  ProxiesSnapshot& snapshot = *settled.value;
  primaryGroup_ = snapshot.primaryGroup;
  if (!snapshot.selected.isEmpty()) selectedNode_ = snapshot.selected;
  selectedNow_ = snapshot.selectedNow;
  if (!snapshot.nodes.isEmpty()) nodes_->setNodes(std::move(snapshot.nodes));
  notify();
}

QCoro::Task<void> AppController::testOneDelay(QString name) {
  const Liveness::Token alive = life_.token();
  const int delay = co_await core_->testDelay(name);
  alive.check();
  nodes_->setDelay(name, delay);
  notify();
}

QCoro::Task<void> AppController::testAllDelays() {
  if (status_ != Status::Connected || testingAll_) co_return;
  // This runs in the background after a connect, possibly past the controller's life.
  const Liveness::Token alive = life_.token();
  testingAll_ = true;
  notify();

  std::exception_ptr firstError;
  try {
    co_await refreshProxies();
    alive.check();
    // At most kDelayTestsAtOnce in flight, each next one started as one ends: a large
    // subscription's test takes a few rounds of the slowest nodes instead of a thousand
    // sockets (and their buffers) at once, and the daemon measures each node on a machine
    // that is not busy with the other 999.
    struct Queue {
      QStringList names;
      qsizetype next = 0;
      std::exception_ptr firstError;
    };
    auto queue = std::make_shared<Queue>();
    for (const ProxyNode& node : nodes_->nodes()) queue->names.append(node.name);
    auto worker = [](AppController* self, Liveness::Token workerAlive, std::shared_ptr<Queue> q) -> QCoro::Task<void> {
      while (workerAlive && q->next < q->names.size()) {
        const QString name = q->names[q->next++];
        const Failure failure = co_await failureOf(self->testOneDelay(name));
        if (failure.error && !q->firstError) q->firstError = failure.error;
      }
    };
    std::vector<QCoro::Task<void>> workers;
    const qsizetype count = std::min<qsizetype>(kDelayTestsAtOnce, queue->names.size());
    for (qsizetype i = 0; i < count; ++i) workers.push_back(worker(this, alive, queue));
    for (QCoro::Task<void>& w : workers) co_await std::move(w);
    firstError = queue->firstError;
    alive.check();
    if (!firstError) co_await refreshProxies();
  } catch (...) {
    if (!firstError) firstError = std::current_exception();
  }
  alive.check();
  testingAll_ = false;
  notify();
  if (firstError) std::rethrow_exception(firstError);
}

QCoro::Task<int> AppController::testDelay(QString name) {
  if (status_ != Status::Connected) co_return kDelayFailed;
  const Liveness::Token alive = life_.token();
  const int delay = co_await core_->testDelay(name);
  alive.check();
  nodes_->setDelay(name, delay);
  notify();
  co_return delay;
}

QCoro::Task<void> AppController::selectNode(QString name) {
  const Liveness::Token alive = life_.token();
  selectedNode_ = name;
  co_await prefs_->setString(QString::fromLatin1(prefs::kSelectedNode), name);
  alive.check();
  if (status_ == Status::Connected) {
    co_await core_->selectProxy(primaryGroup_, name);
    alive.check();
    co_await refreshProxies();
    alive.check();
  }
  notify();
}

}  // namespace velmora::app
