// The UI's single state holder: sign-in, account, settings, connection, nodes, traffic.
// Every state change ends with exactly one changed().
#pragma once

#include <exception>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantList>

#include <qcoro/qcorotask.h>

#include "app/core/core_client.h"
#include "app/core/desktop_window_channel.h"
#include "app/core/liveness.h"
#include "app/core/node_list_model.h"
#include "app/core/prefs_store.h"
#include "app/core/service_client.h"
#include "app/core/service_records.h"

// Keeps what the UI shows in plain fields and offers them to QML as read-only properties, while
// changes go through coroutine operations called from C++. An operation can wait on the service or
// the engine without blocking the event loop, then stores its result in the fields and reports it
// through the shared changed() signal. The service client, core client, preferences and node model
// sit behind pointers, and some getters ask them directly instead of keeping a copy. Traffic
// samples enter through onTraffic(), and a separate ticker is started and stopped by its own pair
// of methods.
class QNetworkAccessManager;

namespace velmora::app {

class AppController : public QObject {
  Q_OBJECT
  // Each property has its own signal, sent only when its value really changed; so the
  // traffic feed and the one-second ticker touch only the bindings that show them.
  Q_PROPERTY(bool initialized READ initialized NOTIFY initializedChanged)
  Q_PROPERTY(bool checkingIn READ checkingIn NOTIFY checkingInChanged)
  Q_PROPERTY(bool testingAll READ testingAll NOTIFY testingAllChanged)
  Q_PROPERTY(bool darkMode READ darkMode NOTIFY darkModeChanged)
  Q_PROPERTY(bool autoConnectSite READ autoConnectSite NOTIFY autoConnectSiteChanged)
  Q_PROPERTY(bool bypassDomestic READ bypassDomestic NOTIFY bypassDomesticChanged)
  Q_PROPERTY(bool systemProxy READ systemProxy NOTIFY systemProxyChanged)
  Q_PROPERTY(bool tunMode READ tunMode NOTIFY tunModeChanged)
  Q_PROPERTY(bool allowLan READ allowLan NOTIFY allowLanChanged)
  Q_PROPERTY(int mixedPort READ mixedPort NOTIFY mixedPortChanged)
  Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY isAdminChanged)
  Q_PROPERTY(bool autostartEnabled READ autostartEnabled NOTIFY autostartEnabledChanged)
  Q_PROPERTY(bool closeToTray READ closeToTray NOTIFY closeToTrayChanged)
  Q_PROPERTY(QJsonObject guestConfig READ guestConfig NOTIFY guestConfigChanged)
  // The records as values (UserInfo, SubscriptionInfo, GrowthStatus), null when absent.
  Q_PROPERTY(QVariant userInfo READ userInfoValue NOTIFY userInfoChanged)
  Q_PROPERTY(QVariant subscription READ subscriptionValue NOTIFY subscriptionChanged)
  Q_PROPERTY(QVariant growth READ growthValue NOTIFY growthChanged)
  // PlanInfo values.
  Q_PROPERTY(QVariantList plans READ planList NOTIFY plansChanged)
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString proxyMode READ proxyMode NOTIFY proxyModeChanged)
  Q_PROPERTY(QString primaryGroup READ primaryGroup NOTIFY primaryGroupChanged)
  Q_PROPERTY(QString selectedNode READ selectedNode NOTIFY selectedNodeChanged)
  Q_PROPERTY(QString selectedNow READ selectedNow NOTIFY selectedNowChanged)
  Q_PROPERTY(velmora::app::NodeListModel* nodes READ nodeModel CONSTANT)
  // The delay of the first entry of `nodes` named selectedNode; null when there is none.
  Q_PROPERTY(QVariant selectedDelay READ selectedDelayValue NOTIFY selectedDelayChanged)
  Q_PROPERTY(qint64 upSpeed READ upSpeed NOTIFY upSpeedChanged)
  Q_PROPERTY(qint64 downSpeed READ downSpeed NOTIFY downSpeedChanged)
  Q_PROPERTY(qint64 upTotal READ upTotal NOTIFY upTotalChanged)
  Q_PROPERTY(qint64 downTotal READ downTotal NOTIFY downTotalChanged)
  Q_PROPERTY(QDateTime connectedSince READ connectedSinceOrNull NOTIFY connectedSinceChanged)
  // Whole seconds since connectedSince, 0 while not connected; advanced by the ticker.
  Q_PROPERTY(qint64 connectedSeconds READ connectedSeconds NOTIFY connectedSecondsChanged)
  // QuickSite values: the user's own, and the built-in ones followed by them.
  Q_PROPERTY(QVariantList customSites READ customSiteList NOTIFY customSitesChanged)
  Q_PROPERTY(QVariantList quickSites READ quickSiteList NOTIFY customSitesChanged)
  Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
  Q_PROPERTY(int effectiveMixedPort READ effectiveMixedPort NOTIFY effectiveMixedPortChanged)
  Q_PROPERTY(QString localProxyAddress READ localProxyAddress NOTIFY effectiveMixedPortChanged)
  Q_PROPERTY(QString terminalProxyCommand READ terminalProxyCommand NOTIFY effectiveMixedPortChanged)
  // Check-in is offered and not yet done today.
  Q_PROPERTY(bool checkinBadge READ checkinBadge NOTIFY growthChanged)
  // The service wants an e-mail code for registration.
  Q_PROPERTY(bool emailVerifyRequired READ emailVerifyRequired NOTIFY guestConfigChanged)

 public:
  // The two in-between states let the UI tell work in progress from a settled result. Q_ENUM
  // registers the names with the meta-object system, which the status property needs to be
  // readable as an enum.
  enum class Status { Disconnected, Connecting, Connected, Disconnecting };
  Q_ENUM(Status)

  struct Options {
    // Empty: the per-user default file.
    QString prefsPath;
    // The shell's side of the window channel is reached through this; null when there is
    // no shell (tests, tools).
    channel::BinaryMessenger* messenger = nullptr;
    // The full qualification is needed: inside this struct the bare name serviceOrigin finds the
    // member being initialised, not the function.
    QString serviceOrigin = velmora::app::serviceOrigin();
  };

  explicit AppController(Options options, QObject* parent = nullptr);
  // Delegates instead of giving the constructor above a default argument. Options has member
  // initialisers that are usable only once the enclosing class is complete, which holds in a
  // constructor's body and initialiser list, whereas common compilers reject Options{} as a
  // default argument here.
  AppController() : AppController(Options{}) {}
  ~AppController() override;

  // The shell's messenger, when it is known only after construction; before init.
  void attachMessenger(channel::BinaryMessenger* messenger) { channel_ = DesktopWindowChannel(messenger); }

  // Operations. Failures reach the caller as AppError subclasses (see errors.h).
  QCoro::Task<void> init();
  // This name and disconnect() hide the QObject functions within the class, so signal wiring in
  // its members has to be spelled QObject::connect(...).
  QCoro::Task<bool> connect();
  QCoro::Task<void> disconnect();
  QCoro::Task<void> toggleConnection();
  QCoro::Task<void> quit();
  void dispose();
  QCoro::Task<void> refreshAccount(bool silent = false);
  // Strings are taken by value here and in the other operations because a coroutine copies its
  // parameters into its frame. A reference would dangle if the caller's string died while the
  // operation was suspended.
  QCoro::Task<void> login(QString email, QString password);
  QCoro::Task<void> registerAccount(QString email, QString emailCode, QString inviteCode, QString password);
  QCoro::Task<void> logout();
  QCoro::Task<void> syncSubscription();
  QCoro::Task<void> refreshProxies();
  QCoro::Task<void> testAllDelays();
  QCoro::Task<int> testDelay(QString name);
  QCoro::Task<void> selectNode(QString name);
  QCoro::Task<void> setProxyMode(QString mode);
  QCoro::Task<void> setSystemProxy(bool flag);
  QCoro::Task<void> setTunMode(bool flag);
  QCoro::Task<void> setAllowLan(bool flag);
  QCoro::Task<void> setCloseToTray(bool flag);
  QCoro::Task<void> setAutoConnectSite(bool flag);
  QCoro::Task<void> setAutostart(bool flag);
  QCoro::Task<void> setMixedPort(int port);
  QCoro::Task<void> toggleDarkMode();
  QCoro::Task<CheckinResult> checkIn();
  QCoro::Task<QString> inviteLink();
  QCoro::Task<QString> inviteShareText();
  QCoro::Task<void> addCustomSite(QString name, QString url);
  QCoro::Task<void> removeCustomSite(QString id);

  // State.
  bool initialized() const { return initialized_; }
  bool checkingIn() const { return checkingIn_; }
  bool testingAll() const { return testingAll_; }
  bool darkMode() const { return darkMode_; }
  bool autoConnectSite() const { return autoConnectSite_; }
  bool bypassDomestic() const { return bypassDomestic_; }
  bool systemProxy() const { return systemProxy_; }
  bool tunMode() const { return tunMode_; }
  bool allowLan() const { return allowLan_; }
  int mixedPort() const { return mixedPort_; }
  bool isAdmin() const { return isAdmin_; }
  bool autostartEnabled() const { return autostartEnabled_; }
  bool closeToTray() const { return closeToTray_; }
  const QJsonObject& guestConfig() const { return guestConfig_; }
  const std::optional<UserInfo>& userInfo() const { return userInfo_; }
  const std::optional<SubscriptionInfo>& subscription() const { return subscription_; }
  const std::optional<GrowthStatus>& growth() const { return growth_; }
  const QList<PlanInfo>& plans() const { return plans_; }
  const std::optional<QString>& inviteCodeCache() const { return inviteCodeCache_; }
  Status status() const { return status_; }
  const QString& proxyMode() const { return proxyMode_; }
  const QString& primaryGroup() const { return primaryGroup_; }
  const QString& selectedNode() const { return selectedNode_; }
  const QString& selectedNow() const { return selectedNow_; }
  NodeListModel* nodeModel() const { return nodes_; }
  const QList<ProxyNode>& nodes() const { return nodes_->nodes(); }
  qint64 upSpeed() const { return upSpeed_; }
  qint64 downSpeed() const { return downSpeed_; }
  qint64 upTotal() const { return upTotal_; }
  qint64 downTotal() const { return downTotal_; }
  const std::optional<QDateTime>& connectedSince() const { return connectedSince_; }
  // QML has no view of std::optional, so an absent time becomes a null QDateTime, whose isValid()
  // is false. C++ callers can use connectedSince() and test the optional.
  QDateTime connectedSinceOrNull() const { return connectedSince_.value_or(QDateTime()); }
  const QList<QuickSite>& customSites() const { return customSites_; }
  const QString& cachedYaml() const { return cachedYaml_; }
  // The pointer doubles as the running flag, so stopping the ticker must also set ticker_ back to
  // null.
  bool tickerRunning() const { return ticker_ != nullptr; }

  bool isLoggedIn() const { return service_->hasToken(); }
  int effectiveMixedPort() const;
  QString localProxyAddress() const;
  QString terminalProxyCommand() const;
  qint64 connectedSeconds() const;
  bool checkinBadge() const { return growth_ && growth_->canCheckin && !growth_->checkedInToday; }
  bool emailVerifyRequired() const { return emailVerificationRequired(guestConfig_); }

  QVariant userInfoValue() const { return detail::variantOrNull(userInfo_); }
  QVariant subscriptionValue() const { return detail::variantOrNull(subscription_); }
  QVariant growthValue() const { return detail::variantOrNull(growth_); }
  QVariantList planList() const { return detail::variantList(plans_); }
  QVariantList customSiteList() const { return detail::variantList(customSites_); }
  QVariantList quickSiteList() const;
  std::optional<int> selectedDelay() const;
  QVariant selectedDelayValue() const { return detail::variantOrNull(selectedDelay()); }

  ServiceClient& service() { return *service_; }
  CoreClient& core() { return *core_; }
  PrefsStore& prefs() { return *prefs_; }

 signals:
  // After every state change that altered anything, once, after the property signals.
  void changed();
  void initializedChanged();
  void checkingInChanged();
  void testingAllChanged();
  void darkModeChanged();
  void autoConnectSiteChanged();
  void bypassDomesticChanged();
  void systemProxyChanged();
  void tunModeChanged();
  void allowLanChanged();
  void mixedPortChanged();
  void isAdminChanged();
  void autostartEnabledChanged();
  void closeToTrayChanged();
  void guestConfigChanged();
  void userInfoChanged();
  void subscriptionChanged();
  void growthChanged();
  void plansChanged();
  void statusChanged();
  void proxyModeChanged();
  void primaryGroupChanged();
  void selectedNodeChanged();
  void selectedNowChanged();
  void selectedDelayChanged();
  void upSpeedChanged();
  void downSpeedChanged();
  void upTotalChanged();
  void downTotalChanged();
  void connectedSinceChanged();
  void connectedSecondsChanged();
  void customSitesChanged();
  void isLoggedInChanged();
  void effectiveMixedPortChanged();
  // A failure the user did not see happen: a connect started from the tray. The shell
  // shows it as a balloon while the window is hidden.
  void backgroundFailure(const QString& text);

 protected:
  // Ends every state change: sends the signal of each property whose value differs from
  // the last notification, then changed() once.
  void notify();

 private:
  // What the last notification told the listeners.
  struct Observed {
    bool initialized = false, checkingIn = false, testingAll = false, darkMode = true, autoConnectSite = true,
         bypassDomestic = true, systemProxy = true, tunMode = false, allowLan = false, isAdmin = false,
         autostartEnabled = false, closeToTray = true, isLoggedIn = false;
    int mixedPort = 17890, effectiveMixedPort = 17890;
    QJsonObject guestConfig;
    std::optional<UserInfo> userInfo;
    std::optional<SubscriptionInfo> subscription;
    std::optional<GrowthStatus> growth;
    QList<PlanInfo> plans;
    Status status = Status::Disconnected;
    QString proxyMode = QStringLiteral("rule"), primaryGroup, selectedNode, selectedNow;
    qint64 upSpeed = 0, downSpeed = 0, upTotal = 0, downTotal = 0, connectedSeconds = 0;
    std::optional<QDateTime> connectedSince;
    QList<QuickSite> customSites;
    std::optional<int> selectedDelay;
  };
  Observed observe() const;

  void onTraffic(const TrafficSample& sample);
  void startTicker();
  void stopTicker();
  void applyOfflineNodes(const QString& yaml);
  QCoro::Task<QString> obtainConfigYaml();
  QCoro::Task<void> backgroundSubscriptionDownload(QString url);
  QCoro::Task<void> testOneDelay(QString name);
  QCoro::Task<void> restartConnection();
  QCoro::Task<QString> resolveInviteCode();
  QCoro::Task<void> storeCustomSites();

  // Every coroutine below checks this after each suspension: its frame may be resumed
  // after the controller has gone.
  Liveness life_{QStringLiteral("the app controller")};
  QString origin_;
  // These pointers have no initialiser, so the constructor must set them before a getter runs:
  // isLoggedIn() and nodes() dereference theirs without a null check.
  PrefsStore* prefs_;
  ServiceClient* service_;
  CoreClient* core_;
  DesktopWindowChannel channel_;
  NodeListModel* nodes_;
  QNetworkAccessManager* web_;
  QTimer* ticker_ = nullptr;
  // Handle of a signal connection, kept so that this one link can be cut later without touching
  // others on the same objects.
  QMetaObject::Connection trafficFeed_;

  bool initialized_ = false;
  bool checkingIn_ = false;
  bool testingAll_ = false;
  bool darkMode_ = true;
  bool autoConnectSite_ = true;
  bool bypassDomestic_ = true;
  bool systemProxy_ = true;
  bool tunMode_ = false;
  bool allowLan_ = false;
  int mixedPort_ = 17890;
  bool isAdmin_ = false;
  bool autostartEnabled_ = false;
  bool closeToTray_ = true;
  QJsonObject guestConfig_;
  std::optional<UserInfo> userInfo_;
  std::optional<SubscriptionInfo> subscription_;
  std::optional<GrowthStatus> growth_;
  QList<PlanInfo> plans_;
  std::optional<QString> inviteCodeCache_;
  Status status_ = Status::Disconnected;
  QString proxyMode_ = QStringLiteral("rule");
  QString primaryGroup_;
  QString selectedNode_;
  QString selectedNow_;
  qint64 upSpeed_ = 0;
  qint64 downSpeed_ = 0;
  qint64 upTotal_ = 0;
  qint64 downTotal_ = 0;
  std::optional<QDateTime> connectedSince_;
  QList<QuickSite> customSites_;
  QString cachedYaml_;
  Observed observed_;
};

}  // namespace velmora::app
