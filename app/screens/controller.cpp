#include "app/screens/controller.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QEventLoop>
#include <QJSEngine>
#include <QNetworkAccessManager>
#include <QQmlEngine>
#include <QTimer>

#include "app/core/errors.h"
#include "app/core/update_check.h"
#include "app/screens/host_link.h"
#include "velmora/settings.h"

namespace velmora::screens {

using namespace Qt::Literals::StringLiterals;
using app::AppController;

namespace {

// How long the exit hook lets the controller wind down when the application is ended
// without the tray's handshake (session end, a signal).
constexpr int kExitHookLimitMs = 2500;
constexpr int kDaemonLostNoticeMs = 6000;

class BadArguments : public app::AppError {
 public:
  using AppError::AppError;
};

QString textArg(const QVariantList& args, qsizetype i) {
  if (i >= args.size() || args[i].typeId() != QMetaType::QString) {
    throw BadArguments(u"argument %1 must be text"_s.arg(i + 1));
  }
  return args[i].toString();
}

bool boolArg(const QVariantList& args, qsizetype i) {
  if (i >= args.size() || args[i].typeId() != QMetaType::Bool) {
    throw BadArguments(u"argument %1 must be a boolean"_s.arg(i + 1));
  }
  return args[i].toBool();
}

}  // namespace

Controller::Controller(QObject* parent) : QObject(parent) {}

Controller::~Controller() {
  if (core_) core_->dispose();
}

void Controller::componentComplete() {
  AppController::Options options;
  options.messenger = attachedMessenger(qmlEngine(this));
  core_ = new AppController(options, this);
  QObject::connect(core_, &AppController::changed, this, &Controller::changed);
  QObject::connect(&core_->networkRepair(), &app::NetworkRepair::daemonLost, this,
                   [this](const QString& text) { emit notice(text, true, kDaemonLostNoticeMs); });
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &Controller::onAboutToQuit);
  emit changed();
  if (autoInit_) (void)runInit();
}

QCoro::Task<void> Controller::runInit() {
  QPointer<Controller> self(this);
  bool ok = true;
  try {
    co_await core_->init();
  } catch (...) {
    ok = false;
  }
  if (self) emit self->initFinished(ok);
}

QString Controller::status() const {
  if (!core_) return u"disconnected"_s;
  switch (core_->status()) {
    case AppController::Status::Connecting:
      return u"connecting"_s;
    case AppController::Status::Connected:
      return u"connected"_s;
    case AppController::Status::Disconnecting:
      return u"disconnecting"_s;
    case AppController::Status::Disconnected:
      break;
  }
  return u"disconnected"_s;
}

bool Controller::checkinBadge() const {
  if (!core_ || !core_->growth()) return false;
  return core_->growth()->canCheckin && !core_->growth()->checkedInToday;
}

bool Controller::emailVerifyRequired() const {
  if (!core_) return true;
  const QJsonValue v = core_->guestConfig().value(u"is_email_verify"_s);
  if (v.isUndefined() || v.isNull()) return true;
  if (v.isDouble()) return v.toDouble() != 0;
  return true;
}

QString Controller::chatGroupUrl() const { return QString::fromUtf8(velmora::settings::kChatGroupUrl); }

void Controller::openUrl(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || (parsed.scheme() != "https"_L1 && parsed.scheme() != "http"_L1)) {
    qWarning("not opening %s: only http and https addresses are opened", qPrintable(url));
    return;
  }
  QDesktopServices::openUrl(parsed);
}

void Controller::repairNetwork(const QJSValue& done) { (void)runRepair(done); }

QCoro::Task<void> Controller::runRepair(QJSValue done) {
  QPointer<Controller> self(this);
  QString text;
  bool failed = false;
  try {
    if (!core_) throw app::AppError(u"controller is not ready"_s);
    text = co_await core_->repairNetwork();
  } catch (...) {
    failed = true;
    text = app::errorText(std::current_exception());
  }
  if (!self) co_return;
  emit self->notice(text, failed, 4000);
  QJSEngine* engine = qjsEngine(self);
  if (!done.isCallable() || !engine) co_return;
  QJSValue result = done.call({failed ? QJSValue(text) : QJSValue(QJSValue::NullValue), QJSValue(text)});
  if (result.isError()) qWarning("repairNetwork: callback failed: %s", qPrintable(result.toString()));
}

void Controller::run(const QString& op, const QVariantList& args, const QJSValue& done, const QVariantMap& options) {
  (void)runOp(op, args, done, options);
}

QCoro::Task<void> Controller::runOp(QString op, QVariantList args, QJSValue done, QVariantMap options) {
  QPointer<Controller> self(this);
  const bool hasOwner = options.contains(u"owner"_s);
  QPointer<QObject> owner(options.value(u"owner"_s).value<QObject*>());
  const QString successNotice = options.value(u"success"_s).toString();
  const bool errorNotice = options.value(u"errors"_s).toBool();
  const int noticeMs = options.value(u"ms"_s, 4000).toInt();
  QString error;
  QVariant value;
  bool failed = false;
  try {
    if (!core_) throw app::AppError(u"controller is not ready"_s);
    value = co_await dispatch(op, args);
  } catch (...) {
    failed = true;
    error = app::errorText(std::current_exception());
  }
  if (!self) co_return;
  const bool ownerAlive = !hasOwner || owner;
  if (!failed && !successNotice.isEmpty()) emit self->notice(successNotice, false, noticeMs);
  if (failed && errorNotice && ownerAlive) emit self->notice(error, true, noticeMs);
  if (!ownerAlive || !done.isCallable()) co_return;
  QJSEngine* engine = qjsEngine(self);
  if (!engine) co_return;
  QJSValue result = done.call({failed ? QJSValue(error) : QJSValue(QJSValue::NullValue), engine->toScriptValue(value)});
  if (result.isError()) qWarning("%s: callback failed: %s", qPrintable(op), qPrintable(result.toString()));
}

// After each co_await below, this object and its AppController may be gone (the root screen
// went away while the operation was pending): nothing of either is touched then.
QCoro::Task<QVariant> Controller::dispatch(const QString& op, const QVariantList& args) {
  const QPointer<Controller> self(this);
  AppController& c = *core_;
  if (op == "login"_L1) {
    co_await c.login(textArg(args, 0), textArg(args, 1));
  } else if (op == "register"_L1) {
    co_await c.registerAccount(textArg(args, 0), textArg(args, 1), textArg(args, 2), textArg(args, 3));
  } else if (op == "resetPassword"_L1) {
    co_await c.service().resetPassword(textArg(args, 0), textArg(args, 1), textArg(args, 2));
  } else if (op == "sendEmailCode"_L1) {
    co_await c.service().sendEmailCode(textArg(args, 0));
  } else if (op == "toggleDarkMode"_L1) {
    co_await c.toggleDarkMode();
  } else if (op == "toggleConnection"_L1) {
    co_await c.toggleConnection();
  } else if (op == "connect"_L1) {
    co_return QVariant(co_await c.connect());
  } else if (op == "disconnect"_L1) {
    co_await c.disconnect();
  } else if (op == "logout"_L1) {
    co_await c.logout();
  } else if (op == "setCloseToTray"_L1) {
    co_await c.setCloseToTray(boolArg(args, 0));
  } else if (op == "quit"_L1) {
    co_await c.quit();
    if (self) quitDone_ = true;
  } else if (op == "startupUpdateOffer"_L1) {
    // Once per process, however often the root is rebuilt; null when there is nothing to offer.
    if (!app::claimAutomaticUpdateCheck()) co_return QVariant();
    // The manager belongs to this frame, so the answer arrives even after the controller
    // has gone; the origin is taken before.
    QNetworkAccessManager manager;
    const QString origin = c.service().origin();
    const auto release = co_await app::fetchLatestRelease(&manager, origin);
    const auto offer = app::automaticUpdateOffer(release, origin);
    if (!offer) co_return QVariant();
    co_return QVariantMap{{u"version"_s, offer->version}, {u"url"_s, offer->downloadAddress}, {u"notes"_s, offer->notes}};
  } else {
    throw BadArguments(u"unknown operation: %1"_s.arg(op));
  }
  co_return QVariant();
}

void Controller::onAboutToQuit() {
  if (!core_ || quitDone_) return;
  quitDone_ = true;
  // The event loop is already winding down: give quit its own bounded loop.
  QEventLoop loop;
  QTimer::singleShot(kExitHookLimitMs, &loop, &QEventLoop::quit);
  auto wait = [](AppController* c, QPointer<QEventLoop> l) -> QCoro::Task<void> {
    co_await c->quit();
    if (l) l->quit();
  };
  auto task = wait(core_, QPointer<QEventLoop>(&loop));
  if (!task.isReady()) loop.exec();
}

}  // namespace velmora::screens
