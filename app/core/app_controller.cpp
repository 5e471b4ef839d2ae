#include "app/core/app_controller.h"

#include <vector>

#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>

#include "app/core/errors.h"
#include "app/core/subscription.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString kNoTrafficMessage = u"当前账号暂无可用流量，请前往网页控制台免费领取「Quillo」体验或选购正式套餐"_s;
const QString kTunNeedsAdminMessage = u"TUN 虚拟网卡模式需要管理员权限，请右键「以管理员身份运行」Velmora"_s;
const QString kPortRangeMessage = u"代理端口需在 1024–65535 之间"_s;
const QString kCheckinBusyMessage = u"正在抽取随机流量，请稍候..."_s;
const QString kNoSubscribeUrlMessage = u"暂未获取到订阅地址，请重新登录"_s;

constexpr quint32 kSiteColours[] = {0xFFF97316u, 0xFF10B981u, 0xFF3B82F6u, 0xFF8B5CF6u, 0xFFEC4899u, 0xFF06B6D4u};

bool isAuthFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.statusCode() == 401 || e.statusCode() == 403;
  } catch (...) {
    return false;
  }
}

// Awaits a task and keeps its failure instead of throwing it.
template <class T>
QCoro::Task<std::optional<T>> settle(QCoro::Task<T> task, std::exception_ptr* error) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  co_return std::nullopt;
}

}  // namespace

AppController::AppController(Options options, QObject* parent)
    : QObject(parent),
      origin_(options.serviceOrigin),
      prefs_(new PrefsStore(options.prefsPath, this)),
      service_(new ServiceClient(options.serviceOrigin, this)),
      core_(new CoreClient(this)),
      channel_(options.messenger),
      nodes_(new NodeListModel(this)),
      web_(new QNetworkAccessManager(this)) {}

// The shell may still call in after the controller is gone; its handlers must not outlive it.
AppController::~AppController() { channel_.clearHandlers(); }

int AppController::effectiveMixedPort() const { return core_->mixedPort() >= 1 ? core_->mixedPort() : mixedPort_; }

QString AppController::localProxyAddress() const { return u"127.0.0.1:%1"_s.arg(effectiveMixedPort()); }

QString AppController::terminalProxyCommand() const {
  return u"set http_proxy=http://"_s + localProxyAddress() + u" && set https_proxy=http://"_s + localProxyAddress();
}

QCoro::Task<void> AppController::init() {
  bool storeReady = true;
  try {
    co_await prefs_->load();
  } catch (const std::exception& e) {
    // Without a readable store the client still runs on the defaults; every setter will
    // report the store's error when the user changes something.
    qWarning("preferences could not be loaded: %s", e.what());
    storeReady = false;
  }
  if (storeReady) {
    const PrefsStore& p = *prefs_;
    darkMode_ = p.getBool(QString::fromLatin1(prefs::kDarkMode)).value_or(true);
    autoConnectSite_ = p.getBool(QString::fromLatin1(prefs::kAutoConnectSite)).value_or(true);
    bypassDomestic_ = p.getBool(QString::fromLatin1(prefs::kBypassDomestic)).value_or(true);
    proxyMode_ = p.getString(QString::fromLatin1(prefs::kProxyMode)).value_or(u"rule"_s);
    selectedNode_ = p.getString(QString::fromLatin1(prefs::kSelectedNode)).value_or(QString());
    cachedYaml_ = p.getString(QString::fromLatin1(prefs::kCachedYaml)).value_or(QString());
    systemProxy_ = p.getBool(QString::fromLatin1(prefs::kSysProxy)).value_or(true);
    tunMode_ = p.getBool(QString::fromLatin1(prefs::kTunMode)).value_or(false);
    allowLan_ = p.getBool(QString::fromLatin1(prefs::kAllowLan)).value_or(false);
    mixedPort_ = static_cast<int>(p.getInt(QString::fromLatin1(prefs::kMixedPort)).value_or(17890));
    closeToTray_ = p.getBool(QString::fromLatin1(prefs::kCloseToTray)).value_or(true);
    customSites_ = decodeQuickSites(p.getString(QString::fromLatin1(prefs::kCustomSites)).value_or(QString()));
    const QString token = p.getString(QString::fromLatin1(prefs::kToken)).value_or(QString());
    if (!token.isEmpty()) service_->setToken(token);
  }

  QObject::disconnect(trafficFeed_);
  trafficFeed_ = QObject::connect(core_, &CoreClient::trafficChanged, this, &AppController::onTraffic);

  channel_.setHandlers(
      [this]() -> QCoro::Task<void> {
        if (!isLoggedIn()) co_return;
        try {
          co_await toggleConnection();
        } catch (...) {
        }
      },
      [this]() -> QCoro::Task<void> {
        co_await quit();
        channel_.forceQuit();
      });
  channel_.setMinimizeToTrayOnClose(closeToTray_);

  try {
    co_await core_->ensureReady();
    const CoreHealth health = co_await core_->health();
    isAdmin_ = health.isAdmin;
    autostartEnabled_ = health.autostartEnabled;
    // Shown settings must be ones that can work; the store keeps what the user chose.
    if (!isAdmin_ && tunMode_) {
      tunMode_ = false;
      if (!systemProxy_) systemProxy_ = true;
    }
  } catch (const std::exception& e) {
    qWarning("daemon status at start failed: %s", e.what());
  }

  try {
    guestConfig_ = co_await service_->guestConfig();
  } catch (...) {
  }

  if (isLoggedIn()) {
    try {
      co_await refreshAccount(true);
      if (co_await core_->isRunning()) {
        status_ = Status::Connected;
        if (!connectedSince_) connectedSince_ = QDateTime::currentDateTime();
        startTicker();
        co_await refreshProxies();
      }
    } catch (...) {
    }
  }

  initialized_ = true;
  notify();
}

QCoro::Task<void> AppController::refreshAccount(bool silent) {
  if (!isLoggedIn()) co_return;
  if (!silent) notify();

  std::exception_ptr userError, subError, growthError, plansError;
  auto user = settle(service_->userInfo(), &userError);
  auto sub = settle(service_->subscription(), &subError);
  auto growth = settle(service_->growthStatus(), &growthError);
  auto plans = settle(service_->plans(), &plansError);
  std::optional<UserInfo> userResult = co_await std::move(user);
  std::optional<SubscriptionInfo> subResult = co_await std::move(sub);
  std::optional<GrowthStatus> growthResult = co_await std::move(growth);
  std::optional<QList<PlanInfo>> plansResult = co_await std::move(plans);

  if (userError && isAuthFailure(userError)) {
    co_await logout();
    notify();
    co_return;
  }
  if (userResult) userInfo_ = std::move(userResult);
  if (subResult) subscription_ = std::move(subResult);
  if (growthResult) growth_ = std::move(growthResult);
  if (plansResult) plans_ = std::move(*plansResult);

  if (subscription_ && !subscription_->subscribeUrl.isEmpty()) {
    (void)backgroundSubscriptionDownload(subscription_->subscribeUrl);
  }
  notify();
}

QCoro::Task<void> AppController::backgroundSubscriptionDownload(QString url) {
  QPointer<AppController> self(this);
  try {
    const QString text = co_await fetchSubscription(web_, url);
    if (!self) co_return;
    cachedYaml_ = text;
    co_await prefs_->setString(QString::fromLatin1(prefs::kCachedYaml), text);
    if (!self) co_return;
    if (nodes_->nodes().isEmpty()) {
      applyOfflineNodes(text);
      notify();
    }
  } catch (...) {
  }
}

void AppController::applyOfflineNodes(const QString& yaml) {
  std::optional<QList<ProxyNode>> parsed = parseNodesFromYaml(yaml);
  if (!parsed) return;
  nodes_->setNodes(std::move(*parsed));
  if (selectedNode_.isEmpty()) selectedNode_ = autoSelectName();
}

QCoro::Task<void> AppController::login(QString email, QString password) {
  const QString token = co_await service_->login(email, password);
  co_await prefs_->setString(QString::fromLatin1(prefs::kToken), token);
  co_await refreshAccount(false);
  notify();
}

QCoro::Task<void> AppController::registerAccount(QString email, QString emailCode, QString inviteCode, QString password) {
  const QString token = co_await service_->registerAccount(email, password, emailCode, inviteCode);
  co_await prefs_->setString(QString::fromLatin1(prefs::kToken), token);
  co_await refreshAccount(false);
  notify();
}

QCoro::Task<void> AppController::logout() {
  if (status_ == Status::Connected || status_ == Status::Connecting) {
    try {
      co_await disconnect();
    } catch (...) {
    }
  }
  service_->clearToken();
  userInfo_.reset();
  subscription_.reset();
  growth_.reset();
  nodes_->setNodes({});
  cachedYaml_.clear();
  co_await prefs_->remove(QString::fromLatin1(prefs::kToken));
  co_await prefs_->remove(QString::fromLatin1(prefs::kCachedYaml));
  notify();
}

QCoro::Task<QString> AppController::obtainConfigYaml() {
  std::exception_ptr downloadError;
  std::optional<QString> text = co_await settle(fetchSubscription(web_, subscription_->subscribeUrl), &downloadError);
  if (text) {
    cachedYaml_ = *text;
    // A download that cannot be stored is still good for this start.
    std::exception_ptr storeError;
    co_await settle([](PrefsStore* p, QString t) -> QCoro::Task<bool> {
      co_await p->setString(QString::fromLatin1(prefs::kCachedYaml), t);
      co_return true;
    }(prefs_, *text), &storeError);
    co_return *text;
  }
  // Returned as copies: the task's promise moves from any non-const lvalue it is given.
  if (!cachedYaml_.trimmed().isEmpty()) co_return QString(cachedYaml_);
  std::rethrow_exception(downloadError);
}

QCoro::Task<bool> AppController::connect() {
  if (status_ == Status::Connecting) co_return false;
  if (status_ == Status::Connected) co_return true;
  status_ = Status::Connecting;
  notify();

  try {
    if (!subscription_ || subscription_->subscribeUrl.isEmpty()) co_await refreshAccount(true);
    if (!subscription_ || !subscription_->usable()) throw ApiError(kNoTrafficMessage, 0);
    const QString yaml = co_await obtainConfigYaml();
    co_await core_->ensureReady();
    const CoreStartOptions options{allowLan_, yaml, systemProxy_, tunMode_, mixedPort_, proxyMode_, selectedNode_};
    co_await core_->start(options);
  } catch (...) {
    status_ = Status::Disconnected;
    connectedSince_.reset();
    notify();
    throw;
  }

  status_ = Status::Connected;
  connectedSince_ = QDateTime::currentDateTime();
  startTicker();
  channel_.syncTrayState(true);
  co_await refreshProxies();
  (void)testAllDelays();
  notify();
  co_return true;
}

QCoro::Task<void> AppController::disconnect() {
  status_ = Status::Disconnecting;
  notify();
  std::exception_ptr error;
  try {
    co_await core_->stop();
  } catch (...) {
    error = std::current_exception();
  }
  status_ = Status::Disconnected;
  connectedSince_.reset();
  upSpeed_ = 0;
  downSpeed_ = 0;
  stopTicker();
  channel_.syncTrayState(false);
  notify();
  if (error) std::rethrow_exception(error);
}

QCoro::Task<void> AppController::toggleConnection() {
  if (status_ == Status::Connected || status_ == Status::Connecting) {
    co_await disconnect();
  } else {
    co_await connect();
  }
}

QCoro::Task<void> AppController::quit() {
  try {
    if (status_ == Status::Connected || status_ == Status::Connecting) co_await disconnect();
  } catch (...) {
  }
  try {
    co_await core_->shutdown();
  } catch (...) {
  }
}

void AppController::dispose() {
  channel_.clearHandlers();
  QObject::disconnect(trafficFeed_);
  stopTicker();
  core_->dispose();
}

void AppController::onTraffic(const TrafficSample& sample) {
  upSpeed_ = sample.up;
  downSpeed_ = sample.down;
  upTotal_ = sample.upTotal;
  downTotal_ = sample.downTotal;
  if (sample.running && status_ != Status::Connected) {
    status_ = Status::Connected;
    if (!connectedSince_) connectedSince_ = QDateTime::currentDateTime();
    startTicker();
    channel_.syncTrayState(true);
  } else if (!sample.running && status_ == Status::Connected) {
    status_ = Status::Disconnected;
    connectedSince_.reset();
    upSpeed_ = 0;
    downSpeed_ = 0;
    stopTicker();
    channel_.syncTrayState(false);
  }
  notify();
}

void AppController::startTicker() {
  if (ticker_) return;
  ticker_ = new QTimer(this);
  ticker_->setInterval(1s);
  QObject::connect(ticker_, &QTimer::timeout, this, [this] {
    if (status_ == Status::Connected) notify();
  });
  ticker_->start();
}

void AppController::stopTicker() {
  if (!ticker_) return;
  ticker_->stop();
  ticker_->deleteLater();
  ticker_ = nullptr;
}

QCoro::Task<void> AppController::syncSubscription() {
  if (!subscription_ || subscription_->subscribeUrl.isEmpty()) co_await refreshAccount(false);
  if (!subscription_ || subscription_->subscribeUrl.isEmpty()) throw ApiError(kNoSubscribeUrlMessage, 0);
  const QString text = co_await fetchSubscription(web_, subscription_->subscribeUrl);
  cachedYaml_ = text;
  co_await prefs_->setString(QString::fromLatin1(prefs::kCachedYaml), text);
  if (status_ == Status::Connected) {
    co_await disconnect();
    co_await connect();
  } else {
    applyOfflineNodes(text);
    notify();
  }
}

QCoro::Task<void> AppController::refreshProxies() {
  if (status_ != Status::Connected) co_return;
  QPointer<AppController> self(this);
  std::exception_ptr error;
  std::optional<ProxiesSnapshot> snapshot = co_await settle(core_->getProxies(), &error);
  if (!self || !snapshot) co_return;
  primaryGroup_ = snapshot->primaryGroup;
  if (!snapshot->selected.isEmpty()) selectedNode_ = snapshot->selected;
  selectedNow_ = snapshot->selectedNow;
  if (!snapshot->nodes.isEmpty()) nodes_->setNodes(std::move(snapshot->nodes));
  notify();
}

QCoro::Task<void> AppController::testOneDelay(QString name) {
  QPointer<AppController> self(this);
  const int delay = co_await core_->testDelay(name);
  if (!self) co_return;
  nodes_->setDelay(name, delay);
  notify();
}

QCoro::Task<void> AppController::testAllDelays() {
  if (status_ != Status::Connected || testingAll_) co_return;
  testingAll_ = true;
  notify();

  // This runs in the background after a connect, possibly past the controller's life.
  QPointer<AppController> self(this);
  std::exception_ptr firstError;
  try {
    co_await refreshProxies();
    if (!self) co_return;
    std::vector<QCoro::Task<void>> tests;
    const QList<ProxyNode> snapshot = nodes_->nodes();
    for (const ProxyNode& node : snapshot) tests.push_back(testOneDelay(node.name));
    for (QCoro::Task<void>& t : tests) {
      std::exception_ptr error;
      co_await settle([](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
      }(std::move(t)), &error);
      if (error && !firstError) firstError = error;
    }
    if (!self) co_return;
    if (!firstError) co_await refreshProxies();
    if (!self) co_return;
  } catch (...) {
    if (!firstError) firstError = std::current_exception();
  }
  testingAll_ = false;
  notify();
  if (firstError) std::rethrow_exception(firstError);
}

QCoro::Task<int> AppController::testDelay(QString name) {
  if (status_ != Status::Connected) co_return kDelayFailed;
  const int delay = co_await core_->testDelay(name);
  nodes_->setDelay(name, delay);
  notify();
  co_return delay;
}

QCoro::Task<void> AppController::selectNode(QString name) {
  selectedNode_ = name;
  co_await prefs_->setString(QString::fromLatin1(prefs::kSelectedNode), name);
  if (status_ == Status::Connected) {
    co_await core_->selectProxy(primaryGroup_, name);
    co_await refreshProxies();
  }
  notify();
}

QCoro::Task<void> AppController::setProxyMode(QString mode) {
  proxyMode_ = mode;
  co_await prefs_->setString(QString::fromLatin1(prefs::kProxyMode), mode);
  if (status_ == Status::Connected) co_await core_->setMode(mode);
  notify();
}

QCoro::Task<void> AppController::setSystemProxy(bool flag) {
  systemProxy_ = flag;
  co_await prefs_->setBool(QString::fromLatin1(prefs::kSysProxy), flag);
  if (status_ == Status::Connected) co_await core_->setSystemProxy(flag);
  notify();
}

QCoro::Task<void> AppController::restartConnection() {
  co_await disconnect();
  co_await connect();
}

QCoro::Task<void> AppController::setTunMode(bool flag) {
  if (flag && !isAdmin_) throw ApiError(kTunNeedsAdminMessage, 0);
  const bool previous = tunMode_;
  tunMode_ = flag;
  co_await prefs_->setBool(QString::fromLatin1(prefs::kTunMode), flag);
  notify();
  if (status_ != Status::Connected) co_return;
  std::exception_ptr error;
  co_await settle([](AppController* c) -> QCoro::Task<bool> {
    co_await c->restartConnection();
    co_return true;
  }(this), &error);
  if (!error) co_return;
  tunMode_ = previous;
  std::exception_ptr storeError;
  co_await settle([](PrefsStore* p, bool v) -> QCoro::Task<bool> {
    co_await p->setBool(QString::fromLatin1(prefs::kTunMode), v);
    co_return true;
  }(prefs_, previous), &storeError);
  notify();
  std::rethrow_exception(error);
}

QCoro::Task<void> AppController::setAllowLan(bool flag) {
  allowLan_ = flag;
  co_await prefs_->setBool(QString::fromLatin1(prefs::kAllowLan), flag);
  notify();
  if (status_ == Status::Connected) co_await restartConnection();
}

QCoro::Task<void> AppController::setMixedPort(int port) {
  if (port < 1024 || port > 65535) throw ApiError(kPortRangeMessage, 0);
  mixedPort_ = port;
  co_await prefs_->setInt(QString::fromLatin1(prefs::kMixedPort), port);
  notify();
  if (status_ == Status::Connected) co_await restartConnection();
}

QCoro::Task<void> AppController::setAutostart(bool flag) {
  autostartEnabled_ = co_await core_->setAutostart(flag);
  notify();
}

QCoro::Task<void> AppController::setCloseToTray(bool flag) {
  closeToTray_ = flag;
  co_await prefs_->setBool(QString::fromLatin1(prefs::kCloseToTray), flag);
  channel_.setMinimizeToTrayOnClose(flag);
  notify();
}

QCoro::Task<void> AppController::setAutoConnectSite(bool flag) {
  autoConnectSite_ = flag;
  co_await prefs_->setBool(QString::fromLatin1(prefs::kAutoConnectSite), flag);
  notify();
}

QCoro::Task<void> AppController::toggleDarkMode() {
  darkMode_ = !darkMode_;
  co_await prefs_->setBool(QString::fromLatin1(prefs::kDarkMode), darkMode_);
  notify();
}

QCoro::Task<CheckinResult> AppController::checkIn() {
  if (checkingIn_) throw ApiError(kCheckinBusyMessage, 0);
  checkingIn_ = true;
  notify();
  std::exception_ptr error;
  CheckinResult result;
  try {
    result = co_await service_->checkin();
    co_await refreshAccount(true);
  } catch (...) {
    error = std::current_exception();
  }
  checkingIn_ = false;
  notify();
  if (error) std::rethrow_exception(error);
  co_return result;
}

QCoro::Task<QString> AppController::resolveInviteCode() {
  // Returned as copies: the task's promise moves from any non-const lvalue it is given.
  if (growth_ && growth_->partner && !growth_->partner->inviteCode.isEmpty()) co_return QString(growth_->partner->inviteCode);
  if (inviteCodeCache_) co_return QString(*inviteCodeCache_);
  const QString code = co_await service_->inviteCode();
  if (!(growth_ && growth_->partner)) inviteCodeCache_ = code;
  co_return code;
}

QCoro::Task<QString> AppController::inviteLink() {
  const QString code = co_await resolveInviteCode();
  // The same characters stay unescaped as in a URI component.
  co_return origin_ + u"/?code="_s + QString::fromLatin1(QUrl::toPercentEncoding(code, "!*'()"));
}

QCoro::Task<QString> AppController::inviteShareText() {
  const QString code = co_await resolveInviteCode();
  const QString link = origin_ + u"/?code="_s + QString::fromLatin1(QUrl::toPercentEncoding(code, "!*'()"));
  QString text = u"⚡ 推荐超稳高速加速服务「Velmora V2」：VLESS-Reality + Hysteria2 双协议！\n🎁 用我的专属链接注册，可 0 元免费领 7 GB / 72h「Quillo」体验（含受邀加赠 +2 GB）\n"_s;
  if (growth_ && growth_->partner && growth_->partner->discountPercent >= 1) {
    text += u"🎟️ 填写专属码 "_s + code + u"，首单选购正式套餐自动立减 "_s +
            QString::number(growth_->partner->discountPercent) + u"%！\n"_s;
  } else {
    text += u"🎟️ 注册即赠 9 折「LUMO邀请函」，正式套餐月付低至 ¥10，另有季付/半年付/不限时按量！\n"_s;
  }
  text += u"🤖 港 / 日 / 台 / 美多地区独立节点 + AI 纯净分流 · 纯内存零日志守护隐私\n👉 专属直达链接："_s + link;
  co_return text;
}

QCoro::Task<void> AppController::storeCustomSites() {
  co_await prefs_->setString(QString::fromLatin1(prefs::kCustomSites), encodeQuickSites(customSites_));
}

QCoro::Task<void> AppController::addCustomSite(QString name, QString url) {
  QString address = url.trimmed();
  if (!address.startsWith("http://"_L1) && !address.startsWith("https://"_L1)) address = u"https://"_s + address;
  const QString trimmedName = name.trimmed();
  QuickSite site;
  // Two sites added within one millisecond would share an id, and removing one would
  // remove both; the id moves on until it is free.
  qint64 stamp = QDateTime::currentMSecsSinceEpoch();
  auto taken = [this](const QString& id) {
    return std::any_of(customSites_.cbegin(), customSites_.cend(), [&](const QuickSite& s) { return s.id == id; });
  };
  while (taken(u"custom_%1"_s.arg(stamp))) ++stamp;
  site.id = u"custom_%1"_s.arg(stamp);
  site.name = trimmedName;
  site.shortLabel = trimmedName.left(2).toUpper();
  site.url = address;
  site.androidPackage.reset();
  site.colorValue = kSiteColours[customSites_.size() % 6];
  site.category = u"自定义"_s;
  site.isCustom = true;
  customSites_.append(site);
  co_await storeCustomSites();
  notify();
}

QCoro::Task<void> AppController::removeCustomSite(QString id) {
  customSites_.removeIf([&](const QuickSite& s) { return s.id == id; });
  co_await storeCustomSites();
  notify();
}

}  // namespace velmora::app
