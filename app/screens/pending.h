// One running controller operation as QML sees it: its outcome, and callbacks that follow
// it. Callbacks bound to an owner are dropped once the owner is gone, so a screen that was
// removed meanwhile hears nothing.
//
//   controller.selectNode(name).owner(screen).then(function(value) {...}, function(error) {...})
#pragma once

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QJSEngine;

namespace velmora::screens {

class Pending : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool done READ done NOTIFY settled)
  Q_PROPERTY(bool ok READ ok NOTIFY settled)
  // The text to show for a failure.
  Q_PROPERTY(QString error READ error NOTIFY settled)
  Q_PROPERTY(QVariant value READ value NOTIFY settled)

 public:
  Pending(QJSEngine* engine, QObject* parent);

  bool done() const { return done_; }
  bool ok() const { return ok_; }
  const QString& error() const { return error_; }
  const QVariant& value() const { return value_; }

  // Callbacks run only while `item` lives. Returns this, for chaining.
  Q_INVOKABLE velmora::screens::Pending* owner(QObject* item);
  // `onSuccess(value)` or `onFailure(errorText)`, once; at once when already settled.
  Q_INVOKABLE velmora::screens::Pending* then(const QJSValue& onSuccess, const QJSValue& onFailure = QJSValue());

  // Records the outcome and runs the callbacks; the object deletes itself afterwards.
  void succeed(QVariant value);
  void fail(QString error);

 signals:
  void settled();

 private:
  void settle();
  void deliver();

  QPointer<QJSEngine> engine_;
  bool hasOwner_ = false;
  QPointer<QObject> owner_;
  QJSValue onSuccess_;
  QJSValue onFailure_;
  bool done_ = false;
  bool ok_ = false;
  QString error_;
  QVariant value_;
};

}  // namespace velmora::screens
