// The one AppController as the screens use it: its properties as they are, every
// operation a screen starts as a typed method that answers with a Pending, the form rules,
// the clipboard, the browser and the service's web addresses.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "app/core/app_controller.h"
#include "app/screens/connections_feed.h"
#include "app/screens/pending.h"

namespace velmora::screens {

class Controller : public app::AppController, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // Off in tests that drive init themselves.
  Q_PROPERTY(bool autoInit MEMBER autoInit_ NOTIFY autoInitChanged)
  Q_PROPERTY(QString chatGroupUrl READ chatGroupUrl CONSTANT)
  Q_PROPERTY(QString webStoreUrl READ webStoreUrl CONSTANT)
  Q_PROPERTY(QString consoleUrl READ consoleUrl CONSTANT)
  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
  // The live connections of the connections page.
  Q_PROPERTY(velmora::screens::ConnectionsFeed* connections READ connections CONSTANT)
  // "按近 7 日用量，约可再用 N 天", or empty without a forecast.
  Q_PROPERTY(QString quotaForecast READ quotaForecast NOTIFY quotaForecastChanged)

 public:
  explicit Controller(QObject* parent = nullptr);
  ~Controller() override;

  void classBegin() override {}
  void componentComplete() override;

  static QString chatGroupUrl();
  static QString webStoreUrl();
  static QString consoleUrl();
  static QString appVersion();

  // Operations. Each returns at once; the Pending reports the outcome (the value named
  // here, or the error's text). They hide the coroutines of the same name, which C++
  // callers reach as AppController::name.
  Q_INVOKABLE velmora::screens::Pending* toggleConnection();
  // Value: true when connected (false when a connect was already under way).
  Q_INVOKABLE velmora::screens::Pending* connect();
  Q_INVOKABLE velmora::screens::Pending* disconnect();
  Q_INVOKABLE velmora::screens::Pending* refreshAccount(bool silent = false);
  Q_INVOKABLE velmora::screens::Pending* login(const QString& email, const QString& password);
  Q_INVOKABLE velmora::screens::Pending* registerAccount(const QString& email, const QString& emailCode,
                                                         const QString& inviteCode, const QString& password);
  Q_INVOKABLE velmora::screens::Pending* resetPassword(const QString& email, const QString& emailCode,
                                                       const QString& password);
  Q_INVOKABLE velmora::screens::Pending* sendEmailCode(const QString& email);
  Q_INVOKABLE velmora::screens::Pending* logout();
  Q_INVOKABLE velmora::screens::Pending* syncSubscription();
  Q_INVOKABLE velmora::screens::Pending* refreshProxies();
  Q_INVOKABLE velmora::screens::Pending* testAllDelays();
  // Value: the delay in milliseconds, -1 while not connected.
  Q_INVOKABLE velmora::screens::Pending* testDelay(const QString& name);
  Q_INVOKABLE velmora::screens::Pending* selectNode(const QString& name);
  Q_INVOKABLE velmora::screens::Pending* setProxyMode(const QString& mode);
  Q_INVOKABLE velmora::screens::Pending* setSystemProxy(bool flag);
  Q_INVOKABLE velmora::screens::Pending* setTunMode(bool flag);
  Q_INVOKABLE velmora::screens::Pending* setAllowLan(bool flag);
  Q_INVOKABLE velmora::screens::Pending* setCloseToTray(bool flag);
  Q_INVOKABLE velmora::screens::Pending* setAutoConnectSite(bool flag);
  Q_INVOKABLE velmora::screens::Pending* setAutostart(bool flag);
  Q_INVOKABLE velmora::screens::Pending* setMixedPort(int port);
  Q_INVOKABLE velmora::screens::Pending* toggleDarkMode();
  // Value: a CheckinResult.
  Q_INVOKABLE velmora::screens::Pending* checkIn();
  // Values: text.
  Q_INVOKABLE velmora::screens::Pending* inviteLink();
  Q_INVOKABLE velmora::screens::Pending* inviteShareText();
  Q_INVOKABLE velmora::screens::Pending* addCustomSite(const QString& name, const QString& url);
  Q_INVOKABLE velmora::screens::Pending* removeCustomSite(const QString& id);
  Q_INVOKABLE velmora::screens::Pending* submitTicket(const QString& subject, const QString& message);
  // The check the user asked for. Value: {version, url, notes}, or null when up to date.
  Q_INVOKABLE velmora::screens::Pending* checkForUpdate();
  // The automatic check after start-up, once per process. Value as above; null also when
  // it already ran.
  Q_INVOKABLE velmora::screens::Pending* startupUpdateOffer();
  Q_INVOKABLE velmora::screens::Pending* quit();
  Q_INVOKABLE velmora::screens::Pending* closeConnection(const QString& id);
  Q_INVOKABLE velmora::screens::Pending* closeAllConnections();
  // The daemon's explanation (rule, target, chain, node) as a map; port 0 means 443.
  Q_INVOKABLE velmora::screens::Pending* explainRule(const QString& host, int port, const QString& process);
  ConnectionsFeed* connections() { return connections_; }
  const QString& quotaForecast() const { return quotaForecast_; }

  // Form rules: the text of the first broken rule, empty when the input passes. `mode`:
  // 0 sign-in, 1 registration, 2 password reset.
  Q_INVOKABLE QString signInFormError(int mode, const QString& email, const QString& password,
                                      const QString& passwordAgain, const QString& code) const;
  Q_INVOKABLE QString emailCodeRequestError(const QString& email) const;
  Q_INVOKABLE QString mixedPortInputError(const QString& text) const;
  // The port in the text, -1 when mixedPortInputError has a complaint.
  Q_INVOKABLE int parseMixedPort(const QString& text) const;

  // The address a quick-site tile opens in the browser.
  Q_INVOKABLE QString quickSiteAddress(const QString& url) const;
  // False when the platform could not take it.
  Q_INVOKABLE bool copyText(const QString& text);
  // Only http and https addresses; false when the address is refused or no browser could
  // be started.
  Q_INVOKABLE bool openUrl(const QString& url);
  Q_INVOKABLE void showNotice(const QString& text, bool isError, int durationMs) {
    emit notice(text, isError, durationMs);
  }
  // The "修复网络" row: puts the user's proxy settings back and shows what was done in a
  // notice; the outcome's text is the Pending's value.
  Q_INVOKABLE velmora::screens::Pending* repairNetwork();

 signals:
  void autoInitChanged();
  // init has ended; `ok` is false when it failed.
  void initFinished(bool ok);
  void notice(const QString& text, bool isError, int durationMs);
  void quotaForecastChanged();

 private:
  template <class T>
  Pending* track(QCoro::Task<T> task);
  Pending* track(QCoro::Task<void> task);
  Pending* newPending();
  QCoro::Task<void> runInit();
  QCoro::Task<QVariant> fetchUpdateOffer(bool automatic);
  void onAboutToQuit();
  QCoro::Task<QString> runRepair();
  QCoro::Task<void> closeConnections(QString path);
  QCoro::Task<QVariant> explain(QString host, int port, QString process);
  QCoro::Task<void> updateQuotaForecast();

  ConnectionsFeed* connections_;
  QString quotaForecast_;
  bool autoInit_ = true;
  bool quitDone_ = false;
};

}  // namespace velmora::screens
