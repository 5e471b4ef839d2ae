#include "app/core/quota_forecast.h"

#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;

QList<UsageSample> recordUsageSample(QList<UsageSample> samples, const QDate& today, qint64 used) {
  if (!today.isValid() || used < 0) return samples;
  if (!samples.isEmpty() && used < samples.last().used) samples.clear();
  // A clock set back leaves samples "after" today; they cannot be compared with it.
  while (!samples.isEmpty() && samples.last().day > today) samples.removeLast();
  if (samples.isEmpty() || samples.last().day < today) samples.append({today, used});
  while (samples.size() > kUsageSamplesKept) samples.removeFirst();
  return samples;
}

std::optional<qint64> forecastDaysLeft(const QList<UsageSample>& samples, const QDate& today, qint64 used,
                                       qint64 total) {
  if (total <= 0 || !today.isValid()) return std::nullopt;
  // The oldest sample of the window that belongs to the current period: after the last
  // drop in the figures, and no older than seven days.
  const QDate earliest = today.addDays(-kForecastWindowDays);
  std::optional<UsageSample> first;
  qint64 previous = -1;
  for (const UsageSample& s : samples) {
    if (s.used < previous) first.reset();
    previous = s.used;
    if (s.day < earliest || s.day > today) continue;
    if (!first) first = s;
  }
  if (!first || used < previous) return std::nullopt;
  const qint64 days = first->day.daysTo(today);
  const qint64 spent = used - first->used;
  if (days <= 0 || spent <= 0) return std::nullopt;
  const qint64 left = std::max<qint64>(0, total - used);
  // Whole days at the daily rate: left / (spent / days), without the rounding of a rate.
  return left / spent * days + (left % spent) * days / spent;
}

QString forecastText(std::optional<qint64> days) {
  if (!days) return {};
  return u"按近 7 日用量，约可再用 %1 天"_s.arg(*days);
}

QString encodeUsageSamples(const QList<UsageSample>& samples) {
  QJsonArray out;
  for (const auto& s : samples) out.append(QJsonObject{{u"day"_s, s.day.toString(Qt::ISODate)}, {u"used"_s, s.used}});
  return QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
}

QList<UsageSample> decodeUsageSamples(const QString& text) {
  QList<UsageSample> out;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  for (const auto& v : doc.array()) {
    const QJsonObject o = v.toObject();
    const QDate day = QDate::fromString(o.value(u"day"_s).toString(), Qt::ISODate);
    const qint64 used = o.value(u"used"_s).toInteger(-1);
    if (!day.isValid() || used < 0) continue;
    if (!out.isEmpty() && day <= out.last().day) continue;  // kept in day order
    out.append({day, used});
  }
  return out;
}

}  // namespace velmora::app
