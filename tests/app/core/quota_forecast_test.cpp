// The quota forecast: daily samples into a rate over the last seven days, and the days
// the traffic left lasts at it; nothing until two days can be compared.
#include <QTest>

#include "app/core/quota_forecast.h"

using namespace velmora::app;

namespace {
constexpr qint64 kGiB = 1024LL * 1024 * 1024;
const QDate kToday(2027, 1, 10);
UsageSample at(int daysAgo, qint64 used) { return {kToday.addDays(-daysAgo), used}; }
}  // namespace

Q_DECLARE_METATYPE(QList<velmora::app::UsageSample>)

class QuotaForecastTest : public QObject {
  Q_OBJECT

 private slots:
  void forecast_data() {
    QTest::addColumn<QList<UsageSample>>("samples");
    QTest::addColumn<qint64>("used");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("days");  // -1: no forecast
    using L = QList<UsageSample>;
    QTest::newRow("no samples") << L{} << 5 * kGiB << 100 * kGiB << -1LL;
    QTest::newRow("only today's") << L{at(0, 5 * kGiB)} << 6 * kGiB << 100 * kGiB << -1LL;
    QTest::newRow("one day, 1 GiB a day") << L{at(1, 0)} << 1 * kGiB << 100 * kGiB << 99LL;
    QTest::newRow("seven days, 1 GiB a day")
        << L{at(7, 0), at(3, 4 * kGiB), at(0, 7 * kGiB)} << 7 * kGiB << 100 * kGiB << 93LL;
    // Samples older than the window do not count: the rate is that of the last week.
    QTest::newRow("old samples left out") << L{at(8, 0), at(7, 10 * kGiB)} << 17 * kGiB << 100 * kGiB << 83LL;
    QTest::newRow("whole days, rounded down") << L{at(2, 0)} << 3 * kGiB << 10 * kGiB << 4LL;
    QTest::newRow("nothing left") << L{at(2, 0)} << 12 * kGiB << 10 * kGiB << 0LL;
    QTest::newRow("nothing used") << L{at(3, 2 * kGiB)} << 2 * kGiB << 100 * kGiB << -1LL;
    QTest::newRow("unlimited plan") << L{at(3, 0)} << 9 * kGiB << 0LL << -1LL;
    QTest::newRow("negative total") << L{at(3, 0)} << 9 * kGiB << -1LL << -1LL;
    // A reset of the quota: only the figures after it make the rate.
    QTest::newRow("reset within the samples")
        << L{at(6, 50 * kGiB), at(5, 60 * kGiB), at(2, 1 * kGiB)} << 3 * kGiB << 100 * kGiB << 97LL;
    QTest::newRow("reset today") << L{at(3, 40 * kGiB)} << 1 * kGiB << 100 * kGiB << -1LL;
  }
  void forecast() {
    QFETCH(QList<UsageSample>, samples);
    QFETCH(qint64, used);
    QFETCH(qint64, total);
    QFETCH(qint64, days);
    const auto got = forecastDaysLeft(samples, kToday, used, total);
    QCOMPARE(got.value_or(-1), days);
    QCOMPARE(forecastText(got), days < 0 ? QString() : QStringLiteral("按近 7 日用量，约可再用 %1 天").arg(days));
  }

  void samplesAreDailyAndRestartOnAReset() {
    QList<UsageSample> s = recordUsageSample({}, kToday.addDays(-2), 1);
    s = recordUsageSample(s, kToday.addDays(-2), 5);  // the day's first figure stays
    QCOMPARE(s, (QList<UsageSample>{{kToday.addDays(-2), 1}}));
    s = recordUsageSample(s, kToday, 9);
    QCOMPARE(s.size(), 2);
    s = recordUsageSample(s, kToday.addDays(1), 3);  // a new period
    QCOMPARE(s, (QList<UsageSample>{{kToday.addDays(1), 3}}));
    // A clock set back drops what now lies in the future.
    s = recordUsageSample(s, kToday, 4);
    QCOMPARE(s, (QList<UsageSample>{{kToday, 4}}));
    for (int i = 1; i <= 20; ++i) s = recordUsageSample(s, kToday.addDays(i), 4 + i);
    QCOMPARE(s.size(), kUsageSamplesKept);
    QCOMPARE(s.last(), (UsageSample{kToday.addDays(20), 24}));
  }

  void storedFormRoundTripsAndToleratesJunk() {
    const QList<UsageSample> s{{kToday.addDays(-1), 7}, {kToday, 12}};
    QCOMPARE(decodeUsageSamples(encodeUsageSamples(s)), s);
    QCOMPARE(decodeUsageSamples(QStringLiteral("not json")), QList<UsageSample>{});
    QCOMPARE(decodeUsageSamples(QStringLiteral(R"([{"day":"2027-01-09","used":-4},{"day":"x","used":1},
                                                   {"day":"2027-01-10","used":3},{"day":"2027-01-08","used":1}])")),
             (QList<UsageSample>{{kToday, 3}}));
  }
};

QTEST_GUILESS_MAIN(QuotaForecastTest)
#include "quota_forecast_test.moc"
