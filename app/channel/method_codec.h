// Binary codec for the values that cross the window channel (null, booleans, integers,
// text, lists, maps keyed by text) and for method calls and their reply envelopes.
#pragma once

#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVariant>

namespace velmora::channel {

// Values are QVariant: invalid/null, bool, int/qint64, QString, QVariantList, QVariantMap.
// Returns nullopt for a value of any other type (nothing half-written is returned).
std::optional<QByteArray> encodeValue(const QVariant& value);
// Returns nullopt when the bytes are not exactly one well-formed value.
std::optional<QVariant> decodeValue(QByteArrayView bytes);

struct MethodCall {
  QString method;
  QVariant arguments;
};

std::optional<QByteArray> encodeMethodCall(const MethodCall& call);
std::optional<MethodCall> decodeMethodCall(QByteArrayView bytes);

// The outcome of a method call as the caller sees it. An empty reply means the receiver
// has no such method (or no handler at all).
struct MethodResult {
  enum class Kind { Success, Error, NotImplemented };
  Kind kind = Kind::NotImplemented;
  QVariant value;  // the result on success, the details on error
  QString errorCode;
  QString errorMessage;

  static MethodResult success(QVariant v = {}) { return {Kind::Success, std::move(v), {}, {}}; }
  static MethodResult error(QString code, QString message, QVariant details = {}) {
    return {Kind::Error, std::move(details), std::move(code), std::move(message)};
  }
  static MethodResult notImplemented() { return {}; }
};

// Success: 0x00 then the value. Error: 0x01, code, message, details. Not implemented: empty.
QByteArray encodeResult(const MethodResult& result);
// nullopt when the reply is neither empty nor a well-formed envelope.
std::optional<MethodResult> decodeResult(QByteArrayView bytes);

}  // namespace velmora::channel
