#include "app/core/json_read.h"

#include <cmath>

#include <QJsonDocument>

namespace velmora::app::json {

QString text(const QJsonValue& v, const QString& fallback) {
  switch (v.type()) {
    case QJsonValue::String: return v.toString();
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
      const double d = v.toDouble();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.007199254740992e15) {
        return QString::number(static_cast<qint64>(d));
      }
      return QString::number(d, 'g', 17);
    }
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined: return fallback;
  }
  return fallback;
}

std::optional<qint64> integer(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  if (!std::isfinite(d)) return std::nullopt;
  // Converting a double outside the qint64 range is undefined, so values from 9.2e18 up, just
  // below the real limit, become the maximum; the negative side mirrors this.
  if (d >= 9.2e18) return std::numeric_limits<qint64>::max();
  if (d <= -9.2e18) return std::numeric_limits<qint64>::min();
  return static_cast<qint64>(std::trunc(d));
}

double real(const QJsonValue& v) { return v.isDouble() ? v.toDouble() : 0.0; }

qint64 lenientInteger(const QJsonValue& v, qint64 fallback) {
  if (v.isDouble()) return integer(v).value_or(fallback);
  if (v.isBool()) return v.toBool() ? 1 : 0;
  if (v.isNull() || v.isUndefined()) return fallback;
  bool ok = false;
  // The whole trimmed text must be a number: " 42 " gives 42, while "4.5" or an array gives the
  // fallback.
  const qint64 n = text(v).trimmed().toLongLong(&ok, 10);
  return ok ? n : fallback;
}

QList<QJsonObject> objectList(const QJsonObject& o, QLatin1StringView key) {
  QList<QJsonObject> out;
  const QJsonValue v = o.value(key);
  if (!v.isArray()) return out;
  for (const QJsonValue& item : v.toArray()) {
    // Other elements are skipped, so positions in the result may differ from those in the array.
    if (item.isObject()) out.append(item.toObject());
  }
  return out;
}

}  // namespace velmora::app::json

namespace velmora::app::json {

std::optional<QJsonValue> parse(const QByteArray& bytes, QString* error) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  if (err.error == QJsonParseError::NoError) {
    if (doc.isObject()) return QJsonValue(doc.object());
    return QJsonValue(doc.array());
  }
  // Kept because an error from the second try would refer to the added brackets.
  const QString firstError = err.errorString();
  // The document API holds only arrays and objects at the top; a bare scalar is read
  // through a one-element array.
  QJsonParseError wrappedErr{};
  const QJsonDocument wrapped = QJsonDocument::fromJson("[" + bytes + "]", &wrappedErr);
  // The size test refuses input such as 1,2, which becomes a valid array once wrapped, and empty
  // input, which becomes an empty one.
  if (wrappedErr.error == QJsonParseError::NoError && wrapped.array().size() == 1) return wrapped.array().at(0);
  if (error) *error = firstError;
  return std::nullopt;
}

}  // namespace velmora::app::json
