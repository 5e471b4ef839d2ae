// Client of velmora-core's loopback control API, with the daemon status cached from its
// answers and a traffic feed filled by a once-a-second poll.
#pragma once

#include <chrono>
#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "app/core/core_launcher.h"
#include "app/core/core_types.h"

class QNetworkAccessManager;

namespace velmora::app {

struct CoreStartOptions {
  bool allowLan = false;
  QString configYaml;
  bool enableSystemProxy = true;
  bool enableTun = false;
  int mixedPort = 17890;
  QString mode = QStringLiteral("rule");
  QString selectedNode;
};

class CoreClient : public QObject {
  Q_OBJECT

 public:
  explicit CoreClient(QObject* parent = nullptr);
  ~CoreClient() override;

  CoreLauncher& launcher() { return *launcher_; }

  // The general request; the answer object (empty for an empty body). Throws the launcher's
  // error, PlatformError for network failures and time-outs, CoreError for error statuses.
  QCoro::Task<QJsonObject> request(QString method, QString path, bool auth = true,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                   std::optional<QJsonValue> body = std::nullopt);

  QCoro::Task<CoreHealth> health();
  // Never starts the daemon and never fails.
  QCoro::Task<bool> isRunning();
  QCoro::Task<bool> ensureReady();
  QCoro::Task<void> start(CoreStartOptions options);
  // Never fails; resets the cached status even when nothing could be sent.
  QCoro::Task<void> stop();
  QCoro::Task<void> setMode(QString mode);
  QCoro::Task<ProxiesSnapshot> getProxies();
  QCoro::Task<void> selectProxy(QString group, QString name);
  QCoro::Task<int> testDelay(QString name);
  QCoro::Task<bool> setSystemProxy(bool enable);
  QCoro::Task<bool> setAutostart(bool enable);
  // Never fails: asks the daemon to end, waits up to 2 s, then kills it.
  QCoro::Task<void> shutdown();
  void dispose();

  bool running() const { return running_; }
  int mixedPort() const { return mixedPort_; }
  bool allowLan() const { return allowLan_; }
  bool tunEnabled() const { return tunEnabled_; }
  bool sysProxyEnabled() const { return sysProxyEnabled_; }
  const TrafficSample& traffic() const { return traffic_; }
  bool trafficPollActive() const { return pollTimer_ != nullptr; }

 signals:
  // The traffic feed: each new sample (the all-zero one after a stop or the daemon's exit).
  void trafficChanged(const velmora::app::TrafficSample& sample);

 private:
  QCoro::Task<void> pollOnce();
  void startTrafficPoll();
  void stopTrafficPoll();
  void resetStatus();
  void publish(const TrafficSample& sample);
  void onDaemonExited();
  QNetworkAccessManager* manager();
  QNetworkRequest makeRequest(const QString& path) const;

  CoreLauncher* launcher_;
  QNetworkAccessManager* manager_ = nullptr;
  QTimer* pollTimer_ = nullptr;
  bool running_ = false;
  int mixedPort_ = 0;
  bool allowLan_ = false;
  bool tunEnabled_ = false;
  bool sysProxyEnabled_ = false;
  TrafficSample traffic_;
  bool feedClosed_ = false;
  bool closed_ = false;
};

}  // namespace velmora::app
