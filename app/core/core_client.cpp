#include "app/core/core_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QUrl>

#include "app/core/errors.h"
#include "app/core/http_exchange.h"
#include "app/core/json_read.h"
#include "velmora/settings.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Upper bound for the connect step alone; request() lowers it further when the whole call has a
// shorter limit.
constexpr auto kConnectLimit = 6s;
constexpr auto kStartLimit = 25s;
constexpr auto kProxiesLimit = 8s;
constexpr auto kDelayLimit = 9s;
// Longer than the poll interval, so a slow daemon can have several traffic requests open at once.
constexpr auto kTrafficLimit = 3s;
constexpr auto kShutdownLimit = 2s;
constexpr auto kPollInterval = 1s;

// With a parent, Qt deletes the manager along with it; with nullptr the caller owns it, as
// request() does for delay tests.
QNetworkAccessManager* directManager(QObject* parent) {
  auto* m = new QNetworkAccessManager(parent);
  // The system proxy may point at the engine itself; the daemon is always reached directly.
  m->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  return m;
}

// QJsonDocument can hold only an object or an array, so any other value is wrapped in an array and
// the brackets are cut off: 5 becomes [5], and mid(1, 3 - 2) leaves 5.
QByteArray encodeJson(const QJsonValue& v) {
  if (v.isObject()) return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
  if (v.isArray()) return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
  QByteArray wrapped = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
  return wrapped.mid(1, wrapped.size() - 2);
}

// Test builds may point delay tests at a local endpoint, so a test with real nodes never
// sends them off the machine.
QString delayTestUrl() {
  if constexpr (velmora::settings::kAllowTestOverrides) {
    const QString fromEnv = qEnvironmentVariable("VELMORA_DELAY_TEST_URL").trimmed();
    if (!fromEnv.isEmpty()) return fromEnv;
  }
  // The length is passed explicitly, so the setting needs no terminating null.
  const auto url = velmora::settings::kDelayTestUrl;
  return QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()));
}

}  // namespace

CoreClient::CoreClient(QObject* parent) : QObject(parent), launcher_(new CoreLauncher(this)) {
  connect(launcher_, &CoreLauncher::daemonExited, this, &CoreClient::onDaemonExited);
}

CoreClient::~CoreClient() = default;

QNetworkAccessManager* CoreClient::manager() {
  if (!manager_) manager_ = directManager(this);
  return manager_;
}

QNetworkRequest CoreClient::makeRequest(const QString& path) const {
  // The port is filled in first and the path last, so a percent sequence in a path is never taken
  // for a placeholder. Port 0 stands in when the launcher has none, which is why callers await
  // ensureStarted() before building a request.
  QNetworkRequest req(QUrl(u"http://127.0.0.1:%1%2"_s.arg(launcher_->port().value_or(0)).arg(path)));
  return req;
}

QCoro::Task<QJsonObject> CoreClient::request(QString method, QString path, bool auth, std::chrono::milliseconds timeout,
                                             std::optional<QJsonValue> body) {
  if (closed_) throw PlatformError(u"control client is closed"_s);
  QPointer<CoreClient> self(this);
  co_await launcher_->ensureStarted();
  if (!self) throw PlatformError(u"control client is gone"_s);

  QNetworkRequest req = makeRequest(path);
  req.setRawHeader("Accept", "application/json");
  if (auth && !launcher_->token().isEmpty()) req.setRawHeader("X-Velmora-Token", launcher_->token().toUtf8());
  std::optional<QByteArray> payload;
  if (body) {
    payload = encodeJson(*body);
    req.setRawHeader("Content-Type", "application/json; charset=utf-8");
    req.setHeader(QNetworkRequest::ContentLengthHeader, payload->size());
  }

  // GCC 12 mishandles some temporaries inside co_await expressions; arguments are named.
  const QByteArray verb = method.toUtf8();
  HttpAnswer answer;
  if (path == "/proxies/delay"_L1) {
    // Delay tests run all at once (a thousand for a large subscription) and may each take
    // seconds: each on a plain socket of its own, never queued behind the manager's
    // six connections per host, and without a manager (and its thread) per test.
    QList<QByteArray> headers{"Accept: application/json"};
    if (auth && !launcher_->token().isEmpty()) headers << "X-Velmora-Token: " + launcher_->token().toUtf8();
    if (payload) headers << "Content-Type: application/json; charset=utf-8";
    const quint16 port = static_cast<quint16>(launcher_->port().value_or(0));
    answer = co_await loopbackExchange(port, verb, path.toUtf8(), headers, payload.value_or(QByteArray()), timeout);
  } else {
    const ExchangeLimits limits =
        ExchangeLimits::steps(std::min<std::chrono::milliseconds>(timeout, kConnectLimit), timeout, timeout);
    answer = co_await exchange(manager(), req, verb, payload, limits);
  }
  QJsonObject result;
  const QByteArray trimmed = answer.body.trimmed();
  if (!trimmed.isEmpty()) {
    QString error;
    const std::optional<QJsonValue> value = json::parse(trimmed, &error);
    if (!value) throw PlatformError(u"FormatException: "_s + error);
    if (value->isObject()) result = value->toObject();
  }
  if (answer.status >= 200 && answer.status <= 299) co_return result;
  const QJsonValue error = result.value("error"_L1);
  if (error.isNull() || error.isUndefined()) throw CoreError(u"核心请求失败 (HTTP %1)"_s.arg(answer.status));
  throw CoreError(json::text(error));
}

QCoro::Task<CoreHealth> CoreClient::health() {
  QPointer<CoreClient> self(this);
  const QJsonObject a = co_await request(u"GET"_s, u"/health"_s, false);
  if (!self) throw PlatformError(u"control client is gone"_s);
  running_ = json::flag(a, "running"_L1);
  mixedPort_ = static_cast<int>(json::integer(a, "mixedPort"_L1).value_or(0));
  allowLan_ = json::flag(a, "allowLan"_L1);
  tunEnabled_ = json::flag(a, "tunEnabled"_L1);
  sysProxyEnabled_ = json::flag(a, "sysProxyEnabled"_L1);
  // These two flags are kept in the launcher, so resetStatus() does not clear them when the engine
  // stops.
  launcher_->setIsAdmin(json::flag(a, "isAdmin"_L1));
  launcher_->setAutostartEnabled(json::flag(a, "autostartEnabled"_L1));
  co_return CoreHealth{running_, launcher_->isAdmin(), launcher_->autostartEnabled()};
}

QCoro::Task<bool> CoreClient::isRunning() {
  // Needed because health() goes through request(), which would start a daemon just to ask whether
  // it is running.
  if (!launcher_->hasLiveDaemon()) co_return false;
  try {
    const CoreHealth h = co_await health();
    co_return h.running;
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<bool> CoreClient::ensureReady() {
  co_await launcher_->ensureStarted();
  co_return true;
}

QCoro::Task<void> CoreClient::start(CoreStartOptions o) {
  QPointer<CoreClient> self(this);
  const QString home = co_await CoreLauncher::resolveCoreHome();
  if (!self) throw PlatformError(u"control client is gone"_s);
  const QJsonObject body{
      {"homeDir"_L1, home},
      {"configYaml"_L1, o.configYaml},
      {"mode"_L1, o.mode},
      {"selectedNode"_L1, o.selectedNode},
      {"mixedPort"_L1, o.mixedPort},
      {"allowLan"_L1, o.allowLan},
      {"enableSystemProxy"_L1, o.enableSystemProxy},
      {"enableTun"_L1, o.enableTun},
  };
  const QJsonObject a = co_await request(u"POST"_s, u"/start"_s, true, kStartLimit, body);
  if (!self) throw PlatformError(u"control client is gone"_s);
  // An error status would have thrown above, so reaching this line means the start was accepted.
  // The port falls back to the requested one if the answer omits it, while an absent flag is read
  // through json::flag.
  running_ = true;
  mixedPort_ = static_cast<int>(json::integer(a, "mixedPort"_L1).value_or(o.mixedPort));
  allowLan_ = json::flag(a, "allowLan"_L1);
  tunEnabled_ = json::flag(a, "tunEnabled"_L1);
  sysProxyEnabled_ = json::flag(a, "sysProxyEnabled"_L1);
  startTrafficPoll();
}

QCoro::Task<void> CoreClient::stop() {
  QPointer<CoreClient> self(this);
  // Ending the poll before the request keeps a late traffic answer from overwriting the reset
  // below.
  stopTrafficPoll();
  if (launcher_->hasProcess() && launcher_->port()) {
    try {
      // An empty object still counts as a body, so {} is sent with a JSON content type; leaving
      // the argument out would send no body.
      const QJsonObject empty;
      co_await request(u"POST"_s, u"/stop"_s, true, 15s, empty);
    } catch (...) {
    }
  }
  if (!self) co_return;
  resetStatus();
  publish(TrafficSample{});
}

QCoro::Task<void> CoreClient::setMode(QString mode) {
  const QJsonObject body{{"mode"_L1, mode}};
  co_await request(u"POST"_s, u"/mode"_s, true, 15s, body);
}

QCoro::Task<ProxiesSnapshot> CoreClient::getProxies() {
  const QByteArray kGet("GET");
  const ExchangeLimits kProxiesSteps = ExchangeLimits::steps(kConnectLimit, kProxiesLimit, kProxiesLimit);
  if (closed_) throw PlatformError(u"control client is closed"_s);
  QPointer<CoreClient> self(this);
  co_await launcher_->ensureStarted();
  if (!self) throw PlatformError(u"control client is gone"_s);
  QNetworkRequest req = makeRequest(u"/proxies"_s);
  req.setRawHeader("X-Velmora-Token", launcher_->token().toUtf8());
  const HttpAnswer answer = co_await exchange(manager(), req, kGet, std::nullopt, kProxiesSteps);
  if (answer.status != 200) throw CoreError(u"获取节点列表失败 (HTTP %1)"_s.arg(answer.status));
  ProxiesSnapshot snapshot;
  const QByteArray trimmed = answer.body.trimmed();
  if (trimmed.isEmpty()) co_return snapshot;
  QString error;
  const std::optional<QJsonValue> value = json::parse(trimmed, &error);
  if (!value) throw PlatformError(u"FormatException: "_s + error);
  if (!value->isObject()) throw PlatformError(u"type error: node list answer is not an object"_s);
  const QJsonObject o = value->toObject();
  snapshot.primaryGroup = json::text(o, "primaryGroup"_L1);
  snapshot.selected = json::text(o, "selected"_L1);
  snapshot.selectedNow = json::text(o, "selectedNow"_L1);
  for (const QJsonObject& n : json::objectList(o, "nodes"_L1)) {
    snapshot.nodes.append(ProxyNode{json::text(n, "name"_L1), json::text(n, "type"_L1), json::text(n, "now"_L1),
                                    static_cast<int>(json::integer(n, "delay"_L1).value_or(0)),
                                    json::flag(n, "isGroup"_L1)});
  }
  co_return snapshot;
}

QCoro::Task<void> CoreClient::selectProxy(QString group, QString name) {
  const QJsonObject body{{"groupName"_L1, group}, {"proxyName"_L1, name}};
  co_await request(u"POST"_s, u"/proxies/select"_s, true, 15s, body);
}

QCoro::Task<int> CoreClient::testDelay(QString name) {
  // The daemon's own test limit of 5 s sits inside the 9 s request limit, which leaves time for a
  // failed test to be reported as an answer. An answer without a delay counts as kDelayFailed.
  const QJsonObject body{{"proxyName"_L1, name}, {"testUrl"_L1, delayTestUrl()}, {"timeoutMs"_L1, 5000}};
  const QJsonObject a = co_await request(u"POST"_s, u"/proxies/delay"_s, true, kDelayLimit, body);
  co_return static_cast<int>(json::integer(a, "delay"_L1).value_or(kDelayFailed));
}

QCoro::Task<bool> CoreClient::setSystemProxy(bool enable) {
  QPointer<CoreClient> self(this);
  const QJsonObject body{{"enable"_L1, enable}};
  const QJsonObject a = co_await request(u"POST"_s, u"/sysproxy"_s, true, 15s, body);
  // The state the daemon reports is cached and returned, not the one requested, so callers must
  // use the result to learn whether the switch took effect.
  const bool on = json::flag(a, "sysProxyEnabled"_L1);
  if (self) sysProxyEnabled_ = on;
  co_return on;
}

QCoro::Task<bool> CoreClient::setAutostart(bool enable) {
  QPointer<CoreClient> self(this);
  const QJsonObject body{{"enable"_L1, enable},
                         {"exePath"_L1, QDir::toNativeSeparators(QCoreApplication::applicationFilePath())}};
  const QJsonObject a = co_await request(u"POST"_s, u"/autostart"_s, true, 15s, body);
  const bool on = json::flag(a, "autostartEnabled"_L1);
  if (self) launcher_->setAutostartEnabled(on);
  co_return on;
}

QCoro::Task<void> CoreClient::shutdown() {
  QPointer<CoreClient> self(this);
  QPointer<CoreLauncher> launcher(launcher_);
  stopTrafficPoll();
  if (launcher_->hasLiveDaemon()) {
    launcher_->expectExit();
    try {
      const QJsonObject empty;
      co_await request(u"POST"_s, u"/shutdown"_s, true, kShutdownLimit, empty);
    } catch (...) {
    }
    if (launcher) {
      const bool ended = co_await launcher->waitForExit(kShutdownLimit);
      if (!ended && launcher) launcher->terminate();
    }
  }
  if (launcher) launcher->forget();
  if (!self) co_return;
  running_ = false;
  mixedPort_ = 0;
  sysProxyEnabled_ = false;
  tunEnabled_ = false;
}

void CoreClient::dispose() {
  stopTrafficPoll();
  (void)shutdown();  // not awaited: the daemon is told to go, the caller does not wait for it
  // Set after shutdown() has been called: a QCoro task runs at once up to its first suspension, so
  // its request has already passed the closed_ test. Setting this first would make that request
  // throw and the daemon would not be asked to end.
  closed_ = true;
  feedClosed_ = true;
}

void CoreClient::startTrafficPoll() {
  // Ensures a single timer, and gives each run a new timer object that pollOnce() can tell from
  // the previous one.
  stopTrafficPoll();
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(kPollInterval);
  connect(pollTimer_, &QTimer::timeout, this, [this] {
    // Without this test a tick after the process has gone would start it again through request().
    if (launcher_->hasProcess() && launcher_->port()) (void)pollOnce();  // ticks do not wait for each other
  });
  pollTimer_->start();
}

void CoreClient::stopTrafficPoll() {
  if (!pollTimer_) return;
  pollTimer_->stop();
  // Deletion is deferred because this can be reached while the timer is still delivering its
  // timeout; the pointer is cleared at once so that the poll counts as stopped immediately.
  pollTimer_->deleteLater();
  pollTimer_ = nullptr;
}

QCoro::Task<void> CoreClient::pollOnce() {
  QPointer<CoreClient> self(this);
  // Remembers which run this poll belongs to. After a restart it differs from pollTimer_; after a
  // stop and deletion both are null and would compare equal, so the null test below is needed too.
  QPointer<QTimer> timer(pollTimer_);
  QJsonObject a;
  try {
    a = co_await request(u"GET"_s, u"/traffic"_s, true, kTrafficLimit);
  } catch (...) {
    co_return;
  }
  // An answer that arrives after the poll was stopped (or restarted) describes a state
  // that is no longer current; publishing it could undo the reset of a stop.
  if (!self || !timer || timer != pollTimer_) co_return;
  running_ = json::flag(a, "running"_L1);
  // A missing port keeps the cached one, so 17890 is not replaced by 0 in the middle of a
  // connection.
  if (const auto port = json::integer(a, "mixedPort"_L1)) mixedPort_ = static_cast<int>(*port);
  sysProxyEnabled_ = json::flag(a, "sysProxyEnabled"_L1);
  tunEnabled_ = json::flag(a, "tunEnabled"_L1);
  publish(TrafficSample{json::integer(a, "up"_L1).value_or(0), json::integer(a, "down"_L1).value_or(0),
                        json::integer(a, "upTotal"_L1).value_or(0), json::integer(a, "downTotal"_L1).value_or(0),
                        json::flag(a, "running"_L1)});
}

void CoreClient::resetStatus() {
  running_ = false;
  mixedPort_ = 0;
  sysProxyEnabled_ = false;
  tunEnabled_ = false;
}

void CoreClient::publish(const TrafficSample& sample) {
  if (feedClosed_) return;
  // Stored before the signal, so a slot that calls traffic() sees the sample it was just handed.
  traffic_ = sample;
  emit trafficChanged(sample);
}

void CoreClient::onDaemonExited() {
  // Same order as in stop(): the poll ends first, then the status is cleared, and the zero sample
  // goes out last so that listeners read the cleared status.
  stopTrafficPoll();
  resetStatus();
  publish(TrafficSample{});
}

}  // namespace velmora::app
