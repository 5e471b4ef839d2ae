#include "app/screens/pending.h"

#include <QJSEngine>

namespace velmora::screens {

Pending::Pending(QJSEngine* engine, QObject* parent) : QObject(parent), engine_(engine) {}

Pending* Pending::owner(QObject* item) {
  hasOwner_ = true;
  owner_ = item;
  return this;
}

Pending* Pending::then(const QJSValue& onSuccess, const QJSValue& onFailure) {
  onSuccess_ = onSuccess;
  onFailure_ = onFailure;
  deliver();
  return this;
}

void Pending::succeed(QVariant value) {
  ok_ = true;
  value_ = std::move(value);
  settle();
}

void Pending::fail(QString error) {
  ok_ = false;
  error_ = std::move(error);
  settle();
}

void Pending::settle() {
  done_ = true;
  emit settled();
  deliver();
  // Callers chain then() right after the call that made this; an operation that ended
  // before returning still gets them, as deletion waits for the event loop.
  deleteLater();
}

void Pending::deliver() {
  if (!done_) return;
  QJSValue callback = ok_ ? onSuccess_ : onFailure_;
  onSuccess_ = QJSValue();
  onFailure_ = QJSValue();
  if (!callback.isCallable() || (hasOwner_ && !owner_) || !engine_) return;
  const QJSValue argument = ok_ ? engine_->toScriptValue(value_) : QJSValue(error_);
  const QJSValue result = callback.call({argument});
  if (result.isError()) qWarning("operation callback failed: %s", qPrintable(result.toString()));
}

}  // namespace velmora::screens
