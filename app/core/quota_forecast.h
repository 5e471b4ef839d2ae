// How long the traffic left will last, from the subscription's used bytes sampled once a
// day. Plain functions over the samples, so the arithmetic is checked without a store.
#pragma once

#include <optional>

#include <QDate>
#include <QList>
#include <QString>

namespace velmora::app {

struct UsageSample {
  QDate day;
  qint64 used = 0;
  bool operator==(const UsageSample&) const = default;
};

// Samples kept: enough for a seven-day window whatever day the first one fell on.
inline constexpr int kUsageSamplesKept = 8;
inline constexpr int kForecastWindowDays = 7;
// Below this many days the user is told once.
inline constexpr int kForecastWarnDays = 3;

// `samples` with the sample of `today`: the first of a day stays (one sample a day);
// a figure below the last one (a new period, a reset of the quota) starts afresh.
QList<UsageSample> recordUsageSample(QList<UsageSample> samples, const QDate& today, qint64 used);

// Whole days the traffic left lasts at the rate of the samples of the last seven days
// (those since the latest reset), counting today's figure `used` too. None without two
// days to compare, for unlimited plans (`total` <= 0) and when nothing was used.
std::optional<qint64> forecastDaysLeft(const QList<UsageSample>& samples, const QDate& today, qint64 used,
                                       qint64 total);

// "按近 7 日用量，约可再用 N 天", or empty without a forecast.
QString forecastText(std::optional<qint64> days);

// The stored form: a JSON array of {"day":"yyyy-MM-dd","used":N}; tolerant on reading.
QString encodeUsageSamples(const QList<UsageSample>& samples);
QList<UsageSample> decodeUsageSamples(const QString& text);

}  // namespace velmora::app
