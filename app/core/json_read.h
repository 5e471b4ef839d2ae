// Tolerant readers for members of JSON answers: the daemon's and the service's records are
// decoded member by member, and a missing or odd member falls back to a default.
#pragma once

#include <optional>

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace velmora::app::json {

// The value rendered as text: strings as they are, whole numbers without a fraction,
// booleans as true/false, arrays and objects as compact JSON. Null and absent give `fallback`.
QString text(const QJsonValue& v, const QString& fallback = {});
inline QString text(const QJsonObject& o, QLatin1StringView key, const QString& fallback = {}) {
  return text(o.value(key), fallback);
}

// A JSON number converted to an integer, fraction cut off; anything else is absent.
std::optional<qint64> integer(const QJsonValue& v);
inline std::optional<qint64> integer(const QJsonObject& o, QLatin1StringView key) { return integer(o.value(key)); }
inline qint64 integerOr(const QJsonObject& o, QLatin1StringView key, qint64 fallback = 0) {
  return integer(o.value(key)).value_or(fallback);
}

// A number as a real; anything else gives 0.
double real(const QJsonValue& v);
inline double real(const QJsonObject& o, QLatin1StringView key) { return real(o.value(key)); }

// Numbers converted, true/false as 1/0, anything else rendered as text and parsed as a
// decimal integer; unparsable, null or absent give `fallback`.
qint64 lenientInteger(const QJsonValue& v, qint64 fallback = 0);
inline qint64 lenientInteger(const QJsonObject& o, QLatin1StringView key, qint64 fallback = 0) {
  return lenientInteger(o.value(key), fallback);
}

// True only for the JSON boolean true.
inline bool flag(const QJsonValue& v) { return v.isBool() && v.toBool(); }
inline bool flag(const QJsonObject& o, QLatin1StringView key) { return flag(o.value(key)); }

// The member as an object; an empty object when absent or of another type.
inline QJsonObject object(const QJsonObject& o, QLatin1StringView key) { return o.value(key).toObject(); }

// The elements of an array member that are objects; empty when absent.
QList<QJsonObject> objectList(const QJsonObject& o, QLatin1StringView key);

}  // namespace velmora::app::json

namespace velmora::app::json {
// Parses any JSON value, scalars at the top level included. nullopt (and `error` filled)
// when the bytes are not JSON.
std::optional<QJsonValue> parse(const QByteArray& bytes, QString* error = nullptr);
}  // namespace velmora::app::json
