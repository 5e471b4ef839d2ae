// AppController: start-up, the account, connecting and disconnecting, and the traffic ticker
// (the nodes and the settings are in app_controller_nodes.cpp and app_controller_settings.cpp).
#include "app/core/app_controller.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QNetworkAccessManager>
#include <QUrl>

#include "app/core/app_controller_tasks.h"
#include "app/core/errors.h"
#include "app/core/quick_sites.h"
#include "app/core/subscription.h"
#include "app/core/validation.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

using detail::Failure;
using detail::failureOf;
using detail::settle;
using detail::Settled;

const QString kNoTrafficMessage = u"当前账号暂无可用流量，请前往网页控制台免费领取「Quillo」体验或选购正式套餐"_s;

// Rethrows to get at the type inside the exception_ptr. Anything but an ApiError with status 401
// or 403 gives false, so refreshAccount() does not sign the user out over some other failure.
// `error` must not be null, which the caller checks first.
bool isAuthFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.statusCode() == 401 || e.statusCode() == 403;
  } catch (...) {
    return false;
  }
}

}  // namespace

// The helpers get the controller as parent, so they are still there while the destructor's body
// runs. repair_ is built from *core_, which requires core_ to be declared ahead of it, because
// members are initialised in declaration order.
AppController::AppController(Options options, QObject* parent)
    : QObject(parent),
      origin_(options.serviceOrigin),
      prefs_(new PrefsStore(options.prefsPath, this)),
      service_(new ServiceClient(options.serviceOrigin, this)),
      core_(new CoreClient(this)),
      repair_(new NetworkRepair(*core_, this)),
      channel_(options.messenger),
      nodes_(new NodeListModel(this)),
      web_(new QNetworkAccessManager(this)) {}

// Pending operations see the controller as gone from here on, also those that its
// children's teardown resumes. The shell may still call in after the controller is gone;
// its handlers must not outlive it.
AppController::~AppController() {
  life_.end();
  channel_.clearHandlers();
}

// The port the core reports wins once it is 1 or more; until then the configured one is shown.
// With 0 from the core and a setting of 17890, the result is 17890.
int AppController::effectiveMixedPort() const { return core_->mixedPort() >= 1 ? core_->mixedPort() : mixedPort_; }

QString AppController::localProxyAddress() const { return u"127.0.0.1:%1"_s.arg(effectiveMixedPort()); }

QString AppController::terminalProxyCommand() const {
  return u"set http_proxy=http://"_s + localProxyAddress() + u" && set https_proxy=http://"_s + localProxyAddress();
}

// Based on the wall clock, so setting the clock back could make the difference negative; it is
// clamped to 0.
qint64 AppController::connectedSeconds() const {
  if (status_ != Status::Connected || !connectedSince_) return 0;
  return std::max<qint64>(0, connectedSince_->secsTo(QDateTime::currentDateTime()));
}

QVariantList AppController::quickSiteList() const {
  QVariantList sites = detail::variantList(builtinQuickSites());
  sites.append(customSiteList());
  return sites;
}

// An empty selection and a name that is not in the node list both give nullopt. observe() calls
// this, so the list is scanned on each notify().
std::optional<int> AppController::selectedDelay() const {
  if (selectedNode_.isEmpty()) return std::nullopt;
  for (const ProxyNode& n : nodes_->nodes()) {
    if (n.name == selectedNode_) return n.delay;
  }
  return std::nullopt;
}

// Snapshot of what notify() compares. Derived values are computed here too, which is how
// connectedSeconds and selectedDelay get change signals although no member is assigned for them. A
// new observable property needs a field filled here and a matching check in notify().
AppController::Observed AppController::observe() const {
  Observed o;
  o.initialized = initialized_;
  o.checkingIn = checkingIn_;
  o.testingAll = testingAll_;
  o.darkMode = darkMode_;
  o.autoConnectSite = autoConnectSite_;
  o.bypassDomestic = bypassDomestic_;
  o.systemProxy = systemProxy_;
  o.tunMode = tunMode_;
  o.allowLan = allowLan_;
  o.isAdmin = isAdmin_;
  o.autostartEnabled = autostartEnabled_;
  o.closeToTray = closeToTray_;
  o.isLoggedIn = isLoggedIn();
  o.mixedPort = mixedPort_;
  o.effectiveMixedPort = effectiveMixedPort();
  o.guestConfig = guestConfig_;
  o.userInfo = userInfo_;
  o.subscription = subscription_;
  o.growth = growth_;
  o.plans = plans_;
  o.status = status_;
  o.proxyMode = proxyMode_;
  o.primaryGroup = primaryGroup_;
  o.selectedNode = selectedNode_;
  o.selectedNow = selectedNow_;
  o.upSpeed = upSpeed_;
  o.downSpeed = downSpeed_;
  o.upTotal = upTotal_;
  o.downTotal = downTotal_;
  o.connectedSeconds = connectedSeconds();
  o.connectedSince = connectedSince_;
  o.customSites = customSites_;
  o.selectedDelay = selectedDelay();
  return o;
}

// Compares a fresh snapshot with the previous one, emits the signal of each field that differs,
// and then changed() once if there was any. Callers assign members in whatever order they like and
// call this afterwards; a value that was changed and changed back in between emits nothing.
void AppController::notify() {
  const Observed now = observe();
  // Replaced before the signals go out: a listener may start another change.
  const Observed was = std::exchange(observed_, now);
  bool any = false;
  auto check = [&any](bool differs, void (AppController::*signal)(), AppController* self) {
    if (!differs) return;
    any = true;
    (self->*signal)();
  };
  check(now.initialized != was.initialized, &AppController::initializedChanged, this);
  check(now.checkingIn != was.checkingIn, &AppController::checkingInChanged, this);
  check(now.testingAll != was.testingAll, &AppController::testingAllChanged, this);
  check(now.darkMode != was.darkMode, &AppController::darkModeChanged, this);
  check(now.autoConnectSite != was.autoConnectSite, &AppController::autoConnectSiteChanged, this);
  check(now.bypassDomestic != was.bypassDomestic, &AppController::bypassDomesticChanged, this);
  check(now.systemProxy != was.systemProxy, &AppController::systemProxyChanged, this);
  check(now.tunMode != was.tunMode, &AppController::tunModeChanged, this);
  check(now.allowLan != was.allowLan, &AppController::allowLanChanged, this);
  check(now.mixedPort != was.mixedPort, &AppController::mixedPortChanged, this);
  check(now.isAdmin != was.isAdmin, &AppController::isAdminChanged, this);
  check(now.autostartEnabled != was.autostartEnabled, &AppController::autostartEnabledChanged, this);
  check(now.closeToTray != was.closeToTray, &AppController::closeToTrayChanged, this);
  check(now.guestConfig != was.guestConfig, &AppController::guestConfigChanged, this);
  check(now.userInfo != was.userInfo, &AppController::userInfoChanged, this);
  check(now.subscription != was.subscription, &AppController::subscriptionChanged, this);
  check(now.growth != was.growth, &AppController::growthChanged, this);
  check(now.plans != was.plans, &AppController::plansChanged, this);
  check(now.status != was.status, &AppController::statusChanged, this);
  check(now.proxyMode != was.proxyMode, &AppController::proxyModeChanged, this);
  check(now.primaryGroup != was.primaryGroup, &AppController::primaryGroupChanged, this);
  check(now.selectedNode != was.selectedNode, &AppController::selectedNodeChanged, this);
  check(now.selectedNow != was.selectedNow, &AppController::selectedNowChanged, this);
  check(now.selectedDelay != was.selectedDelay, &AppController::selectedDelayChanged, this);
  check(now.upSpeed != was.upSpeed, &AppController::upSpeedChanged, this);
  check(now.downSpeed != was.downSpeed, &AppController::downSpeedChanged, this);
  check(now.upTotal != was.upTotal, &AppController::upTotalChanged, this);
  check(now.downTotal != was.downTotal, &AppController::downTotalChanged, this);
  check(now.connectedSince != was.connectedSince, &AppController::connectedSinceChanged, this);
  check(now.connectedSeconds != was.connectedSeconds, &AppController::connectedSecondsChanged, this);
  check(now.customSites != was.customSites, &AppController::customSitesChanged, this);
  check(now.isLoggedIn != was.isLoggedIn, &AppController::isLoggedInChanged, this);
  check(now.effectiveMixedPort != was.effectiveMixedPort, &AppController::effectiveMixedPortChanged, this);
  if (any) emit changed();
}

// Start-up in stages: preferences, traffic feed, tray handlers, core state, guest configuration,
// account. A stage that fails on disk or network is given up and the next one still runs, so
// initialized_ gets set without a working store, core or service.
QCoro::Task<void> AppController::init() {
  // Taken before the first await, while the controller surely exists. The coroutine keeps it in
  // its own frame and tests it after resuming, before it touches members again.
  const Liveness::Token alive = life_.token();
  bool storeReady = true;
  try {
    co_await prefs_->load();
  } catch (const std::exception& e) {
    alive.check();
    // Without a readable store the client still runs on the defaults; every setter will
    // report the store's error when the user changes something.
    qWarning("preferences could not be loaded: %s", e.what());
    storeReady = false;
  }
  alive.check();
  // The value_or arguments are the defaults for keys that were never stored. If loading failed,
  // the block is skipped and the members keep the values they were constructed with.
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
    // The token that login() or registerAccount() stored is handed back to the service before the
    // account is refreshed further down.
    if (!token.isEmpty()) service_->setToken(token);
  }

  // Dropping an earlier connection first keeps a second init() from delivering each sample twice.
  QObject::disconnect(trafficFeed_);
  trafficFeed_ = QObject::connect(core_, &CoreClient::trafficChanged, this, &AppController::onTraffic);

  channel_.setHandlers(
      [this]() -> QCoro::Task<void> {
        // Signing in happens in the window.
        if (!isLoggedIn()) {
          channel_.showWindow();
          co_return;
        }
        const Liveness::Token handlerAlive = life_.token();
        const Failure toggle = co_await failureOf(toggleConnection());
        // The user pressed the tray's item and looks at the tray: the failure goes there
        // (and to the window, for when it is open).
        if (toggle.error && handlerAlive) {
          const QString text = errorText(toggle.error);
          channel_.showTrayMessage(text);
          emit backgroundFailure(text);
        }
      },
      [this]() -> QCoro::Task<void> {
        const Liveness::Token handlerAlive = life_.token();
        co_await quit();
        // quit() swallows the errors of disconnecting and shutting down, so a core that fails to
        // stop does not keep the application open.
        if (handlerAlive) channel_.forceQuit();
      });
  // Sent after the preferences are read, because both values come from them.
  channel_.setMinimizeToTrayOnClose(closeToTray_);
  channel_.syncTheme(darkMode_);

  try {
    co_await core_->ensureReady();
    alive.check();
    const CoreHealth health = co_await core_->health();
    alive.check();
    isAdmin_ = health.isAdmin;
    autostartEnabled_ = health.autostartEnabled;
    // Shown settings must be ones that can work; the store keeps what the user chose.
    if (!isAdmin_ && tunMode_) {
      tunMode_ = false;
      // With tunnel mode off, the system proxy takes over as the way in. A stored choice of tunnel
      // on and proxy off is shown as tunnel off and proxy on when the core lacks admin rights.
      if (!systemProxy_) systemProxy_ = true;
    }
  } catch (const std::exception& e) {
    alive.check();
    qWarning("daemon status at start failed: %s", e.what());
  }
  alive.check();

  try {
    const QJsonObject config = co_await service_->guestConfig();
    alive.check();
    guestConfig_ = config;
  } catch (...) {
  }
  // The catch-all above is also reached when the request fails because the controller is being
  // torn down, so the token is tested once more before members are used.
  alive.check();

  if (isLoggedIn()) {
    try {
      co_await refreshAccount(true);
      alive.check();
      // The core can already be running when the client starts, so the connection state is taken
      // from it. The time then counts from now, unless a traffic sample has set connectedSince_ in
      // the meantime.
      const bool running = co_await core_->isRunning();
      alive.check();
      if (running) {
        status_ = Status::Connected;
        if (!connectedSince_) connectedSince_ = QDateTime::currentDateTime();
        startTicker();
        co_await refreshProxies();
      }
    } catch (...) {
    }
    alive.check();
  }

  initialized_ = true;
  notify();
}

// `silent` skips the notify() before the requests and nothing else; the results are published at
// the end in both cases.
QCoro::Task<void> AppController::refreshAccount(bool silent) {
  if (!isLoggedIn()) co_return;
  const Liveness::Token alive = life_.token();
  if (!silent) notify();

  // QCoro tasks start when they are created, so the four requests overlap and the awaits below
  // merely collect them. settle turns a failure into a value, so one failed request does not
  // discard the other results.
  auto user = settle(service_->userInfo());
  auto sub = settle(service_->subscription());
  auto growth = settle(service_->growthStatus());
  auto plans = settle(service_->plans());
  Settled<UserInfo> userResult = co_await std::move(user);
  Settled<SubscriptionInfo> subResult = co_await std::move(sub);
  Settled<GrowthStatus> growthResult = co_await std::move(growth);
  Settled<QList<PlanInfo>> plansResult = co_await std::move(plans);
  alive.check();

  // The user request alone decides whether the session is still accepted. A 401 from one of the
  // other three just leaves that field as it was.
  if (userResult.error && isAuthFailure(userResult.error)) {
    co_await logout();
    alive.check();
    notify();
    co_return;
  }
  // A field whose request failed keeps its previous content, so a passing failure does not blank
  // the account page.
  if (userResult.value) userInfo_ = std::move(userResult.value);
  if (subResult.value) subscription_ = std::move(subResult.value);
  if (growthResult.value) growth_ = std::move(growthResult.value);
  if (plansResult.value) plans_ = std::move(*plansResult.value);

  if (subscription_ && !subscription_->subscribeUrl.isEmpty()) {
    (void)backgroundSubscriptionDownload(subscription_->subscribeUrl);
  }
  notify();
}

// Started without being awaited, so it handles its own failures and ends quietly once the
// controller is gone. The URL is taken by value because subscription_ may be replaced while the
// download runs.
QCoro::Task<void> AppController::backgroundSubscriptionDownload(QString url) {
  const Liveness::Token alive = life_.token();
  try {
    const QString text = co_await fetchSubscription(web_, url);
    if (!alive) co_return;
    cachedYaml_ = text;
    co_await prefs_->setString(QString::fromLatin1(prefs::kCachedYaml), text);
    if (!alive) co_return;
    // The parsed list fills an empty model only; nodes that are already shown stay.
    if (nodes_->nodes().isEmpty()) {
      applyOfflineNodes(text);
      notify();
    }
  } catch (...) {
  }
}

// YAML that cannot be parsed leaves the current nodes alone, and an existing selection is kept
// even if the new list lacks that name. Nothing is emitted from here for the selection; the caller
// runs notify().
void AppController::applyOfflineNodes(const QString& yaml) {
  std::optional<QList<ProxyNode>> parsed = parseNodesFromYaml(yaml);
  if (!parsed) return;
  nodes_->setNodes(std::move(*parsed));
  if (selectedNode_.isEmpty()) selectedNode_ = autoSelectName();
}

// Errors travel to the caller. If the service call throws, no token is stored and no account data
// is fetched.
QCoro::Task<void> AppController::login(QString email, QString password) {
  const Liveness::Token alive = life_.token();
  const QString token = co_await service_->login(email, password);
  alive.check();
  co_await prefs_->setString(QString::fromLatin1(prefs::kToken), token);
  alive.check();
  co_await refreshAccount(false);
  alive.check();
  notify();
}

QCoro::Task<void> AppController::registerAccount(QString email, QString emailCode, QString inviteCode,
                                                 QString password) {
  const Liveness::Token alive = life_.token();
  // The service expects the password second, while this method takes it last. All four are
  // QStrings, so the compiler would not notice a swapped pair.
  const QString token = co_await service_->registerAccount(email, password, emailCode, inviteCode);
  alive.check();
  co_await prefs_->setString(QString::fromLatin1(prefs::kToken), token);
  alive.check();
  co_await refreshAccount(false);
  alive.check();
  notify();
}

// An error while disconnecting is ignored, so it cannot keep the user signed in. The state in
// memory is cleared before the stored token and YAML are removed, which means that it is already
// gone while those awaits are pending.
QCoro::Task<void> AppController::logout() {
  const Liveness::Token alive = life_.token();
  if (status_ == Status::Connected || status_ == Status::Connecting) {
    try {
      co_await disconnect();
    } catch (...) {
    }
    alive.check();
  }
  service_->clearToken();
  userInfo_.reset();
  subscription_.reset();
  growth_.reset();
  nodes_->setNodes({});
  cachedYaml_.clear();
  co_await prefs_->remove(QString::fromLatin1(prefs::kToken));
  alive.check();
  co_await prefs_->remove(QString::fromLatin1(prefs::kCachedYaml));
  alive.check();
  notify();
}

// Prefers a fresh download, falls back to the cached YAML, and rethrows the download's error when
// the cache is blank. subscription_ must hold a value, which connect() makes sure of before
// calling.
QCoro::Task<QString> AppController::obtainConfigYaml() {
  const Liveness::Token alive = life_.token();
  Settled<QString> download = co_await settle(fetchSubscription(web_, subscription_->subscribeUrl));
  alive.check();
  if (download.value) {
    const QString text = *download.value;
    cachedYaml_ = text;
    // A download that cannot be stored is still good for this start.
    try {
      co_await prefs_->setString(QString::fromLatin1(prefs::kCachedYaml), text);
    } catch (...) {
    }
    alive.check();
    co_return text;
  }
  // Returned as copies: the task's promise moves from any non-const lvalue it is given.
  if (!cachedYaml_.trimmed().isEmpty()) co_return QString(cachedYaml_);
  std::rethrow_exception(download.error);
}

// Gives false when another attempt is under way and true when the connection is up, whether it was
// before or is now. A failed attempt is not reported as false but thrown, after the status has
// gone back to Disconnected.
QCoro::Task<bool> AppController::connect() {
  if (status_ == Status::Connecting) co_return false;
  if (status_ == Status::Connected) co_return true;
  const Liveness::Token alive = life_.token();
  // Set before the first await, so that a second call arriving while this one is suspended returns
  // at the guard above.
  status_ = Status::Connecting;
  notify();

  try {
    // Covers an earlier refresh that failed or never ran: the account is fetched once more before
    // giving up.
    if (!subscription_ || subscription_->subscribeUrl.isEmpty()) {
      co_await refreshAccount(true);
      alive.check();
    }
    // This also ends the attempt when the refresh above found the session rejected, because
    // logout() has reset subscription_ by then.
    if (!subscription_ || !subscription_->usable()) throw ApiError(kNoTrafficMessage, 0);
    const QString yaml = co_await obtainConfigYaml();
    alive.check();
    co_await core_->ensureReady();
    alive.check();
    // Filled by position, so the order must follow the struct; a swap among the bools would still
    // compile. Built after the awaits, so a setting changed during the download is already
    // included.
    const CoreStartOptions options{allowLan_, yaml, systemProxy_, tunMode_, mixedPort_, proxyMode_, selectedNode_};
    co_await core_->start(options);
    alive.check();
  } catch (...) {
    alive.check();
    status_ = Status::Disconnected;
    connectedSince_.reset();
    notify();
    throw;
  }

  // Outside the try on purpose of state: the core is running now, so an error from
  // refreshProxies() reaches the caller without setting the status back to Disconnected.
  status_ = Status::Connected;
  connectedSince_ = QDateTime::currentDateTime();
  startTicker();
  channel_.syncTrayState(true);
  co_await refreshProxies();
  alive.check();
  (void)testAllDelays();
  notify();
  co_return true;
}

// An error from core_->stop() is held back until the status, speeds, ticker and tray have been
// reset, and is rethrown last. The controller therefore ends up Disconnected even when stopping
// failed. The traffic totals are kept.
QCoro::Task<void> AppController::disconnect() {
  const Liveness::Token alive = life_.token();
  status_ = Status::Disconnecting;
  notify();
  std::exception_ptr error;
  try {
    co_await core_->stop();
  } catch (...) {
    error = std::current_exception();
  }
  alive.check();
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
  // Connecting counts as on, so a toggle during an attempt goes to disconnect() instead of being
  // turned away by connect().
  if (status_ == Status::Connected || status_ == Status::Connecting) {
    co_await disconnect();
  } else {
    co_await connect();
  }
}

// The two steps have separate try blocks, so the core is told to shut down even if disconnecting
// failed.
QCoro::Task<void> AppController::quit() {
  const Liveness::Token alive = life_.token();
  try {
    if (status_ == Status::Connected || status_ == Status::Connecting) co_await disconnect();
  } catch (...) {
  }
  // Never fails: with the controller gone there is nothing left to shut down from here.
  if (!alive) co_return;
  try {
    co_await core_->shutdown();
  } catch (...) {
  }
}

void AppController::dispose() {
  channel_.clearHandlers();
  // Cut before the core is disposed, so a late sample cannot reach onTraffic() and start the
  // ticker again.
  QObject::disconnect(trafficFeed_);
  stopTicker();
  core_->dispose();
}

// The sample's running flag corrects the status when the core starts or stops without connect() or
// disconnect(). A sample that says not running is ignored while Connecting, so it does not abort
// an attempt. A running one may set Connected before connect() resumes; connect() then sets the
// start time anew.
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
    // Overwrites the speeds taken from this sample above; the totals stay.
    upSpeed_ = 0;
    downSpeed_ = 0;
    stopTicker();
    channel_.syncTrayState(false);
  }
  notify();
}

// Once a second notify() runs without any member having been assigned: observe() recomputes
// connectedSeconds, and the difference sends its signal. Calling this with a ticker in place does
// nothing, so the paths that lead to Connected need not coordinate.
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
  // This can be reached from a listener of the notify() that the timer itself triggered, so the
  // timer is deleted only after control returns to the event loop. Clearing the pointer at once
  // lets startTicker() create a new one before that.
  ticker_->deleteLater();
  ticker_ = nullptr;
}

}  // namespace velmora::app
