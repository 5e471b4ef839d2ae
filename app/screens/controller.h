// The QML face of the one AppController: the fields the frame and the sign-in screen read,
// and the operations they start, each reporting back through a JavaScript callback.
#pragma once

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "app/core/app_controller.h"

namespace velmora::screens {

class Controller : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // The full controller, for the section screens.
  Q_PROPERTY(QObject* core READ coreObject NOTIFY changed)
  Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
  Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY changed)
  // "disconnected", "connecting", "connected" or "disconnecting".
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(bool darkMode READ darkMode NOTIFY changed)
  Q_PROPERTY(QString selectedNode READ selectedNode NOTIFY changed)
  Q_PROPERTY(QString selectedNow READ selectedNow NOTIFY changed)
  Q_PROPERTY(qint64 downSpeed READ downSpeed NOTIFY changed)
  Q_PROPERTY(qint64 upSpeed READ upSpeed NOTIFY changed)
  Q_PROPERTY(bool tunMode READ tunMode NOTIFY changed)
  Q_PROPERTY(bool systemProxy READ systemProxy NOTIFY changed)
  Q_PROPERTY(int effectiveMixedPort READ effectiveMixedPort NOTIFY changed)
  // Check-in is offered and not yet done today.
  Q_PROPERTY(bool checkinBadge READ checkinBadge NOTIFY changed)
  // The service wants an e-mail code for registration (missing value: yes; 0: no).
  Q_PROPERTY(bool emailVerifyRequired READ emailVerifyRequired NOTIFY changed)
  // Off in tests that drive init themselves.
  Q_PROPERTY(bool autoInit MEMBER autoInit_ NOTIFY autoInitChanged)
  Q_PROPERTY(QString chatGroupUrl READ chatGroupUrl CONSTANT)

 public:
  explicit Controller(QObject* parent = nullptr);
  ~Controller() override;

  void classBegin() override {}
  void componentComplete() override;

  app::AppController* core() const { return core_; }
  QObject* coreObject() const { return core_; }
  bool initialized() const { return core_ && core_->initialized(); }
  bool isLoggedIn() const { return core_ && core_->isLoggedIn(); }
  QString status() const;
  bool darkMode() const { return !core_ || core_->darkMode(); }
  QString selectedNode() const { return core_ ? core_->selectedNode() : QString(); }
  QString selectedNow() const { return core_ ? core_->selectedNow() : QString(); }
  qint64 downSpeed() const { return core_ ? core_->downSpeed() : 0; }
  qint64 upSpeed() const { return core_ ? core_->upSpeed() : 0; }
  bool tunMode() const { return core_ && core_->tunMode(); }
  bool systemProxy() const { return core_ && core_->systemProxy(); }
  int effectiveMixedPort() const { return core_ ? core_->effectiveMixedPort() : 0; }
  bool checkinBadge() const;
  bool emailVerifyRequired() const;

  QString chatGroupUrl() const;

  // Starts operation `op` with `args`; `done(error, value)` follows with error null on
  // success or the text to show. Unknown operations and wrong arguments fail the same way.
  // `options`: "owner" (done and the error notice are skipped once it is gone), "success"
  // (a notice shown on success even when the owner is gone, as after a sign-in that
  // replaced the screen), "errors" (a red notice with the error), "ms" (notice duration).
  Q_INVOKABLE void run(const QString& op, const QVariantList& args = {}, const QJSValue& done = QJSValue(),
                       const QVariantMap& options = {});
  Q_INVOKABLE void showNotice(const QString& text, bool isError, int durationMs) {
    emit notice(text, isError, durationMs);
  }
  Q_INVOKABLE void openUrl(const QString& url);
  // The "修复网络" row: puts the user's proxy settings back and shows what was done in a
  // notice; `done(error, text)` follows as with run().
  Q_INVOKABLE void repairNetwork(const QJSValue& done = QJSValue());

 signals:
  void changed();
  void autoInitChanged();
  // init has ended; `ok` is false when it failed.
  void initFinished(bool ok);
  void notice(const QString& text, bool isError, int durationMs);

 private:
  QCoro::Task<void> runOp(QString op, QVariantList args, QJSValue done, QVariantMap options);
  QCoro::Task<QVariant> dispatch(const QString& op, const QVariantList& args);
  QCoro::Task<void> runInit();
  void onAboutToQuit();
  QCoro::Task<void> runRepair(QJSValue done);

  app::AppController* core_ = nullptr;
  bool autoInit_ = true;
  bool quitDone_ = false;
};

}  // namespace velmora::screens
