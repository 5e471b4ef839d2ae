/*
 * Gives QML the base controller's coroutines as calls that return at once. track wraps each
 * started task in a Pending, and settleInto later settles it with the value or the error text.
 * Start-up work waits for componentComplete, and every subscription change recomputes the quota
 * forecast. quit and the application's exit hook share quitDone_, so a finished shutdown is not
 * repeated. Coroutines that touch members after a wait hold a QPointer to the controller, which
 * may be destroyed meanwhile.
 */
#include "app/screens/controller.h"

#include <type_traits>

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QQmlEngine>
#include <QTimer>
#include <QUrl>

#include "app/core/errors.h"
#include "app/core/quick_sites.h"
#include "app/core/quota_forecast.h"
#include "app/core/update_check.h"
#include "app/core/validation.h"
#include "app/screens/host_link.h"
#include "velmora/settings.h"

namespace velmora::screens {

using namespace Qt::Literals::StringLiterals;
using app::AppController;

namespace {

// How long the exit hook lets the controller wind down when the application is ended
// without the tray's handshake (session end, a signal).
constexpr int kExitHookLimitMs = 2500;
// A failure of a connect started from the tray, shown in the window as the accelerate
// screen shows its own.
constexpr int kBackgroundFailureMs = 2000;
constexpr int kDaemonLostNoticeMs = 6000;
// Preference keys of the quota forecast: the daily samples, and whether the low-traffic
// notice was shown for the current fall below the mark.
constexpr auto kUsageSamplesKey = "vm_usage_samples";
constexpr auto kForecastNoticeKey = "vm_usage_forecast_noticed";

// The length is passed along because a string_view need not end in a null character.
QString fromSetting(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

// Runs `task` to its end and hands the outcome to `pending`, unless that is gone (the
// controller went away meanwhile).
template <class T>
QCoro::Task<void> settleInto(QPointer<Pending> pending, QCoro::Task<T> task) {
  // Both track overloads discard the task of this coroutine, so an exception that got out would
  // reach nobody; it becomes the Pending's failure text instead.
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      if (pending) pending->succeed(QVariant());
    } else if constexpr (std::is_same_v<T, QVariant>) {
      // Already a QVariant, so it is handed on without being wrapped again.
      QVariant value = co_await std::move(task);
      if (pending) pending->succeed(std::move(value));
    } else {
      T value = co_await std::move(task);
      if (pending) pending->succeed(QVariant::fromValue(std::move(value)));
    }
  } catch (...) {
    if (pending) pending->fail(app::errorText(std::current_exception()));
  }
}

// Without an offer the invalid QVariant stands for "nothing to install". The map keys are what
// scripts read; the download address goes under "url".
QVariant offerValue(const std::optional<app::UpdateOffer>& offer) {
  if (!offer) return QVariant();
  return QVariantMap{{u"version"_s, offer->version}, {u"url"_s, offer->downloadAddress}, {u"notes"_s, offer->notes}};
}

}  // namespace

Controller::Controller(QObject* parent) : AppController(Options{}, parent), connections_(new ConnectionsFeed(this)) {
  connections_->setCore(&core());
  // Written with QObject:: because this class's own connect() hides the one of QObject.
  QObject::connect(this, &AppController::subscriptionChanged, this, [this] { (void)updateQuotaForecast(); });
}

// The destructor body runs before this class's members are destroyed, so whatever dispose sets off
// still finds them.
Controller::~Controller() { dispose(); }

// The QML engine calls this after the initial properties are assigned, so autoInit_ already has
// the value the QML file gave it. The signals are connected before init starts, so that a failure
// reported during init still reaches the window as a notice.
void Controller::componentComplete() {
  attachMessenger(attachedMessenger(qmlEngine(this)));
  QObject::connect(&networkRepair(), &app::NetworkRepair::daemonLost, this,
                   [this](const QString& text) { emit notice(text, true, kDaemonLostNoticeMs); });
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &Controller::onAboutToQuit);
  QObject::connect(this, &AppController::backgroundFailure, this,
                   [this](const QString& text) { emit notice(text, true, kBackgroundFailureMs); });
  if (autoInit_) (void)runInit();
}

// Any exception from init is reduced to ok = false; its text is not passed on. The task is
// discarded by the caller, so nothing may escape from here.
QCoro::Task<void> Controller::runInit() {
  QPointer<Controller> self(this);
  bool ok = true;
  try {
    co_await init();
  } catch (...) {
    ok = false;
  }
  if (self) emit self->initFinished(ok);
}

QString Controller::chatGroupUrl() { return fromSetting(velmora::settings::kChatGroupUrl); }
QString Controller::webStoreUrl() { return fromSetting(velmora::settings::kWebStoreUrl); }
QString Controller::consoleUrl() { return fromSetting(velmora::settings::kConsoleUrl); }
QString Controller::appVersion() { return QString::fromLatin1(app::kAppVersion); }

// C++ ownership is set explicitly because the QML engine can otherwise take over a parentless
// object returned to a script and collect it while the operation is still running.
Pending* Controller::newPending() {
  auto* pending = new Pending(qmlEngine(this), this);
  // Deleted by itself once settled; a script holding it sees null afterwards.
  QQmlEngine::setObjectOwnership(pending, QQmlEngine::CppOwnership);
  return pending;
}

// QCoro tasks start eagerly: the operation has run up to its first suspension before track is
// entered, and one that never suspends has settled its Pending by the time this returns.
// Discarding the settleInto task does not cancel it, as a QCoro coroutine runs on without its Task
// object.
template <class T>
Pending* Controller::track(QCoro::Task<T> task) {
  Pending* pending = newPending();
  (void)settleInto<T>(QPointer<Pending>(pending), std::move(task));
  return pending;
}

// On an equal match a plain function wins over the template, so operations without a value land
// here.
Pending* Controller::track(QCoro::Task<void> task) {
  Pending* pending = newPending();
  (void)settleInto<void>(QPointer<Pending>(pending), std::move(task));
  return pending;
}

// The AppController:: prefix matters in these wrappers: without it the call would find the method
// of the same name in this class and recurse without end.
Pending* Controller::toggleConnection() { return track(AppController::toggleConnection()); }
Pending* Controller::connect() { return track(AppController::connect()); }
Pending* Controller::disconnect() { return track(AppController::disconnect()); }
Pending* Controller::refreshAccount(bool silent) { return track(AppController::refreshAccount(silent)); }
Pending* Controller::login(const QString& email, const QString& password) {
  return track(AppController::login(email, password));
}
Pending* Controller::registerAccount(const QString& email, const QString& emailCode, const QString& inviteCode,
                                     const QString& password) {
  return track(AppController::registerAccount(email, emailCode, inviteCode, password));
}
Pending* Controller::resetPassword(const QString& email, const QString& emailCode, const QString& password) {
  // This and sendEmailCode go straight to the service, with no step of the base controller in
  // between.
  return track(service().resetPassword(email, emailCode, password));
}
Pending* Controller::sendEmailCode(const QString& email) { return track(service().sendEmailCode(email)); }
Pending* Controller::logout() { return track(AppController::logout()); }
Pending* Controller::syncSubscription() { return track(AppController::syncSubscription()); }
Pending* Controller::refreshProxies() { return track(AppController::refreshProxies()); }
Pending* Controller::testAllDelays() { return track(AppController::testAllDelays()); }
Pending* Controller::testDelay(const QString& name) { return track(AppController::testDelay(name)); }
Pending* Controller::selectNode(const QString& name) { return track(AppController::selectNode(name)); }
Pending* Controller::setProxyMode(const QString& mode) { return track(AppController::setProxyMode(mode)); }
Pending* Controller::setSystemProxy(bool flag) { return track(AppController::setSystemProxy(flag)); }
Pending* Controller::setTunMode(bool flag) { return track(AppController::setTunMode(flag)); }
Pending* Controller::setAllowLan(bool flag) { return track(AppController::setAllowLan(flag)); }
Pending* Controller::setCloseToTray(bool flag) { return track(AppController::setCloseToTray(flag)); }
Pending* Controller::setAutoConnectSite(bool flag) { return track(AppController::setAutoConnectSite(flag)); }
Pending* Controller::setAutostart(bool flag) { return track(AppController::setAutostart(flag)); }
Pending* Controller::setMixedPort(int port) { return track(AppController::setMixedPort(port)); }
Pending* Controller::toggleDarkMode() { return track(AppController::toggleDarkMode()); }
Pending* Controller::checkIn() { return track(AppController::checkIn()); }
Pending* Controller::inviteLink() { return track(AppController::inviteLink()); }
Pending* Controller::inviteShareText() { return track(AppController::inviteShareText()); }
Pending* Controller::addCustomSite(const QString& name, const QString& url) {
  return track(AppController::addCustomSite(name, url));
}
Pending* Controller::removeCustomSite(const QString& id) { return track(AppController::removeCustomSite(id)); }
Pending* Controller::submitTicket(const QString& subject, const QString& message) {
  return track(service().submitTicket(subject, message));
}
Pending* Controller::closeConnection(const QString& id) {
  // Percent-encoding keeps the id a single path segment: "a/b" is sent as "a%2Fb". The encoded
  // form is pure ASCII, so fromLatin1 loses nothing.
  return track(closeConnections(u"/connections/"_s + QString::fromLatin1(QUrl::toPercentEncoding(id))));
}
Pending* Controller::closeAllConnections() { return track(closeConnections(u"/connections"_s)); }
Pending* Controller::explainRule(const QString& host, int port, const QString& process) {
  return track(explain(host, port, process));
}

// The path is taken by value because the coroutine outlives the caller's temporary. A failed
// request throws past the refresh and fails the Pending. If the feed is in the middle of a poll,
// the refresh does nothing and a later tick shows the change.
QCoro::Task<void> Controller::closeConnections(QString path) {
  QPointer<Controller> self(this);
  co_await core().request(u"DELETE"_s, path, true, std::chrono::seconds(5));
  if (self) connections_->refresh();
}

QCoro::Task<QVariant> Controller::explain(QString host, int port, QString process) {
  QJsonObject body{{u"host"_s, host.trimmed()}, {u"port"_s, port}, {u"network"_s, u"tcp"_s}};
  // A blank process name is left out of the body instead of being sent as an empty string.
  if (!process.trimmed().isEmpty()) body.insert(u"process"_s, process.trimmed());
  const QJsonObject answer =
      co_await core().request(u"POST"_s, u"/rules/explain"_s, true, std::chrono::seconds(10), body);
  co_return answer.toVariantMap();
}

// Runs on each subscription change with its task discarded, so it catches everything itself. It
// records today's usage, derives the forecast, publishes the text, then decides on the low-traffic
// notice.
QCoro::Task<void> Controller::updateQuotaForecast() {
  QPointer<Controller> self(this);
  try {
    // A reference into the controller, so it is read only before the first co_await; during a wait
    // the subscription may be replaced or the controller destroyed.
    const std::optional<app::SubscriptionInfo>& sub = subscription();
    QString text;
    std::optional<qint64> days;
    bool freshPeriod = false;
    if (sub && prefs().isLoaded()) {
      const QDate today = QDate::currentDate();
      const qint64 used = sub->uploadBytes + sub->downloadBytes;
      const QList<app::UsageSample> stored =
          app::decodeUsageSamples(prefs().getString(QLatin1String(kUsageSamplesKey)).value_or(QString()));
      const QList<app::UsageSample> samples = app::recordUsageSample(stored, today, used);
      days = app::forecastDaysLeft(samples, today, used, sub->transferEnable);
      text = app::forecastText(days);
      // No more than one sample after recording counts as the start of a new period, which also
      // resets the notice flag below.
      freshPeriod = samples.size() <= 1;
      // Written only when the list changed, so repeated refreshes with the same samples cost no
      // write.
      if (samples != stored)
        co_await prefs().setString(QLatin1String(kUsageSamplesKey), app::encodeUsageSamples(samples));
      if (!self) co_return;
    }
    // Without a subscription or loaded preferences the text is still empty here, which clears an
    // earlier forecast.
    if (text != quotaForecast_) {
      quotaForecast_ = text;
      emit quotaForecastChanged();
    }
    // Told once each time the forecast falls below the mark, not on every refresh.
    const bool low = days && *days < app::kForecastWarnDays;
    const bool told = prefs().isLoaded() && prefs().getBool(QLatin1String(kForecastNoticeKey)).value_or(false);
    // The stored flag carries over restarts, so a forecast that stays below the mark is not
    // announced again at the next launch.
    if (low && !told) {
      emit notice(text + u"，请留意剩余流量"_s, false, 4000);
      // No member is used after this wait, so self need not be checked again.
      co_await prefs().setBool(QLatin1String(kForecastNoticeKey), true);
    } else if (told && ((days && !low) || freshPeriod)) {
      // Re-arms the notice for the next fall. A missing forecast alone does not do it, since days
      // is empty then; it takes a forecast at or above the mark, or a fresh period.
      co_await prefs().remove(QLatin1String(kForecastNoticeKey));
    }
  } catch (...) {
    // A preference that could not be written costs a sample, never the screen.
    if (self) emit backgroundFailure(app::errorText(std::current_exception()));
  }
}

Pending* Controller::checkForUpdate() { return track(fetchUpdateOffer(false)); }
Pending* Controller::startupUpdateOffer() {
  // Once per process, however often the root is rebuilt.
  if (!app::claimAutomaticUpdateCheck()) {
    // The answer is settled before it is returned and carries the same empty value as a check that
    // found no offer.
    Pending* pending = newPending();
    pending->succeed(QVariant());
    return pending;
  }
  return track(fetchUpdateOffer(true));
}

QCoro::Task<QVariant> Controller::fetchUpdateOffer(bool automatic) {
  // The manager belongs to this frame, so the answer arrives even after the controller has
  // gone; the origin is taken before.
  QNetworkAccessManager manager;
  const QString origin = service().origin();
  const auto release = co_await app::fetchLatestRelease(&manager, origin);
  // Both kinds of check fetch the same release; they differ only in the rule that turns it into an
  // offer. No member is touched after the wait, so no QPointer is needed.
  co_return offerValue(automatic ? app::automaticUpdateOffer(release, origin)
                                 : app::requestedUpdateOffer(release, origin));
}

Pending* Controller::quit() {
  // The lambda captures nothing and takes the pointer as a parameter: parameters are copied into
  // the coroutine frame, while captures would die with the lambda object when this method returns.
  auto run = [](QPointer<Controller> self) -> QCoro::Task<void> {
    co_await self->AppController::quit();
    // Set only after quit has ended, so if it throws, onAboutToQuit still makes its own attempt.
    if (self) self->quitDone_ = true;
  };
  return track(run(QPointer<Controller>(this)));
}

QString Controller::signInFormError(int mode, const QString& email, const QString& password,
                                    const QString& passwordAgain, const QString& code) const {
  // Checked before the cast, so no number outside the enum reaches the rules. Mode 3 gives
  // "unknown form mode 3", which a form treats like any other broken rule.
  if (mode < 0 || mode > 2) return u"unknown form mode %1"_s.arg(mode);
  return app::signInFormError(static_cast<app::SignInMode>(mode), email, password, passwordAgain, code,
                              emailVerifyRequired());
}

QString Controller::emailCodeRequestError(const QString& email) const { return app::emailCodeRequestError(email); }

// Uses the same parser as parseMixedPort, so the two agree: "80" gives a message here and -1
// there, "7890" gives an empty text and 7890.
QString Controller::mixedPortInputError(const QString& text) const {
  const auto port = app::parseMixedPort(text);
  return port ? QString() : port.error();
}

// -1 cannot be mistaken for a port, as accepted values start at 1024.
int Controller::parseMixedPort(const QString& text) const { return app::parseMixedPort(text).value_or(-1); }

QString Controller::quickSiteAddress(const QString& url) const { return app::quickSiteBrowserAddress(url); }

bool Controller::copyText(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  clipboard->setText(text);
  // setText reports no result, so reading the text back is how a failed copy is noticed.
  return clipboard->text() == text;
}

bool Controller::openUrl(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty() || (parsed.scheme() != "https"_L1 && parsed.scheme() != "http"_L1)) {
    qWarning("not opening %s: only http and https addresses with a host are opened", qPrintable(url));
    return false;
  }
  return QDesktopServices::openUrl(parsed);
}

Pending* Controller::repairNetwork() { return track(runRepair()); }

QCoro::Task<QString> Controller::runRepair() {
  QPointer<Controller> self(this);
  try {
    QString text = co_await AppController::repairNetwork();
    if (self) emit self->notice(text, false, 4000);
    co_return text;
  } catch (...) {
    // The notice is for the window; the rethrow lets settleInto fail the Pending with the same
    // error text.
    if (self) emit self->notice(app::errorText(std::current_exception()), true, 4000);
    throw;
  }
}

// Blocks the shutdown until quit has finished or the limit of 2500 ms is reached. The flag is
// raised first, so a second signal returns at once.
void Controller::onAboutToQuit() {
  if (quitDone_) return;
  quitDone_ = true;
  // The event loop is already winding down: give quit its own bounded loop.
  QEventLoop loop;
  QTimer::singleShot(kExitHookLimitMs, &loop, &QEventLoop::quit);
  // The loop is passed as a QPointer because it lives on this method's stack: after a timeout it
  // is gone while quit may still be waiting. The AppController pointer selects the base coroutine,
  // not the wrapper that returns a Pending.
  auto wait = [](AppController* c, QPointer<QEventLoop> l) -> QCoro::Task<void> {
    co_await c->quit();
    if (l) l->quit();
  };
  auto task = wait(this, QPointer<QEventLoop>(&loop));
  // If quit never suspended, the loop's quit was called before exec and has no effect on it;
  // entering exec then would sit out the whole limit.
  if (!task.isReady()) loop.exec();
}

}  // namespace velmora::screens
