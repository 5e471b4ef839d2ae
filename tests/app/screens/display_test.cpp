// The display rules every screen relies on, as tables.
#include <QTest>

#include "app/screens/display.h"

using namespace velmora::screens;
using namespace Qt::Literals::StringLiterals;

// Checks pure formatting and lookup functions by comparing their return values with exact expected
// strings and colours. Qt Test runs each slot ending in _data first and then calls the slot of the
// same name once per row, so a failure is reported under its row name. The last two slots have no
// table and compare directly, which means their first mismatch ends the slot. No state is shared
// between slots, so they may run in any order or alone.
class DisplayTest : public QObject {
  Q_OBJECT

 private slots:
  void bytes_data() {
    // QFETCH looks a column up by this name and type, and each row streams its values in the order
    // the columns are added. Renaming, retyping or reordering a column means changing the rows and
    // the fetching slot with it.
    QTest::addColumn<qint64>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("negative") << qint64(-5) << u"0 B"_s;
    QTest::newRow("zero") << qint64(0) << u"0 B"_s;
    QTest::newRow("one byte") << qint64(1) << u"1.00 B"_s;
    // Plain bytes keep two decimals even above 100, unlike the larger units below.
    QTest::newRow("just under a kilobyte") << qint64(1023) << u"1023.00 B"_s;
    QTest::newRow("one kilobyte") << qint64(1024) << u"1.00 KB"_s;
    QTest::newRow("one and a half") << qint64(1536) << u"1.50 KB"_s;
    // 102389 / 1024 is 99.989, which rounds to 99.99; eleven bytes more gives exactly 100 and
    // drops a decimal.
    QTest::newRow("99.99 KB keeps two decimals") << qint64(102389) << u"99.99 KB"_s;
    QTest::newRow("100 KB switches to one") << qint64(102400) << u"100.0 KB"_s;
    QTest::newRow("one megabyte") << qint64(1048576) << u"1.00 MB"_s;
    // The leading qint64 makes the whole product 64-bit; 5368709120 would overflow an int.
    QTest::newRow("gigabytes") << qint64(5) * 1024 * 1024 * 1024 << u"5.00 GB"_s;
    QTest::newRow("terabytes") << (qint64(1) << 40) << u"1.00 TB"_s;
    // 2048 << 40 is 2^51 bytes. TB is the last unit, so the number grows past 1024 instead of
    // moving on.
    QTest::newRow("beyond 1024 TB stays in TB") << (qint64(2048) << 40) << u"2048.0 TB"_s;
  }
  void bytes() {
    QFETCH(qint64, input);
    QFETCH(QString, expected);
    QCOMPARE(formatBytes(input), expected);
  }

  void speed_data() {
    QTest::addColumn<qint64>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("idle") << qint64(0) << u"0 B/s"_s;
    QTest::newRow("negative") << qint64(-1) << u"0 B/s"_s;
    QTest::newRow("bytes") << qint64(512) << u"512.00 B/s"_s;
    QTest::newRow("kilobytes") << qint64(2048) << u"2.00 KB/s"_s;
    QTest::newRow("megabytes") << qint64(150) * 1024 * 1024 << u"150.0 MB/s"_s;
  }
  void speed() {
    QFETCH(qint64, input);
    QFETCH(QString, expected);
    QCOMPARE(formatSpeed(input), expected);
  }

  void yuan_data() {
    QTest::addColumn<qint64>("cents");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zero") << qint64(0) << u"¥0.00"_s;
    QTest::newRow("cents only") << qint64(5) << u"¥0.05"_s;
    QTest::newRow("29 cents (inexact in binary)") << qint64(29) << u"¥0.29"_s;
    QTest::newRow("whole") << qint64(1000) << u"¥10.00"_s;
    QTest::newRow("mixed") << qint64(1999) << u"¥19.99"_s;
    // The minus sign goes between the currency sign and the digits.
    QTest::newRow("negative") << qint64(-150) << u"¥-1.50"_s;
    // A double has 53 bits of precision and would lose the last digits here, so this row holds
    // only if the cents stay exact.
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << u"¥92233720368547758.07"_s;
    // The magnitude of this value does not fit in qint64, so simply negating it before formatting
    // would overflow.
    QTest::newRow("smallest") << std::numeric_limits<qint64>::min() << u"¥-92233720368547758.08"_s;
  }
  void yuan() {
    QFETCH(qint64, cents);
    QFETCH(QString, expected);
    QCOMPARE(formatYuan(cents), expected);
  }

  void flags_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("auto group") << u"♻ 自动选择"_s << u"⚡"_s;
    QTest::newRow("fallback group") << u"故障转移"_s << u"🛡️"_s;
    // The name contains both a region and the word for automatic, so the group test has to win
    // over the region test.
    QTest::newRow("auto wins over a region") << u"日本自动"_s << u"⚡"_s;
    QTest::newRow("Japan") << u"日本 01"_s << u"🇯🇵"_s;
    QTest::newRow("JP code") << u"JP-Tokyo"_s << u"🇯🇵"_s;
    QTest::newRow("Hong Kong") << u"香港 IPLC"_s << u"🇭🇰"_s;
    QTest::newRow("HK code") << u"HK 02"_s << u"🇭🇰"_s;
    QTest::newRow("USA") << u"美国洛杉矶"_s << u"🇺🇸"_s;
    QTest::newRow("US code") << u"US West"_s << u"🇺🇸"_s;
    QTest::newRow("Singapore") << u"新加坡"_s << u"🇸🇬"_s;
    QTest::newRow("SG code") << u"SG 1"_s << u"🇸🇬"_s;
    QTest::newRow("Taiwan") << u"台湾 Hinet"_s << u"🇹🇼"_s;
    QTest::newRow("TW code") << u"TW"_s << u"🇹🇼"_s;
    // Hong Kong comes first in the text, yet Japan is expected: precedence between regions
    // decides, not position in the name.
    QTest::newRow("Japan before Hong Kong") << u"香港-日本"_s << u"🇯🇵"_s;
    QTest::newRow("matching is case-sensitive") << u"jp tokyo"_s << u"🌐"_s;
    QTest::newRow("US inside a word counts") << u"BUS"_s << u"🇺🇸"_s;
    QTest::newRow("unknown") << u"Frankfurt"_s << u"🌐"_s;
    QTest::newRow("empty") << QString() << u"🌐"_s;
  }
  void flags() {
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(regionFlag(name), expected);
  }

  void latency_data() {
    QTest::addColumn<qint64>("delay");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("color");
    QTest::addColumn<bool>("tinted");
    // fromRgb ignores the alpha of its argument and yields an opaque colour, so the text colours
    // compared below must be opaque too.
    const QColor green = QColor::fromRgb(kGreen), amber = QColor::fromRgb(kAmber), red = QColor::fromRgb(kRed);
    QTest::newRow("untested, dark") << qint64(0) << true << u"未测"_s << QColor::fromRgb(0x94A3B8) << false;
    QTest::newRow("untested, light") << qint64(0) << false << u"未测"_s << QColor::fromRgb(0x64748B) << false;
    QTest::newRow("timed out") << qint64(-1) << true << u"超时"_s << red << true;
    QTest::newRow("1") << qint64(1) << true << u"1ms"_s << green << true;
    QTest::newRow("149") << qint64(149) << true << u"149ms"_s << green << true;
    QTest::newRow("150") << qint64(150) << true << u"150ms"_s << amber << true;
    // The last amber value, run with the light theme: unlike the untested grey, amber is the same
    // in both themes.
    QTest::newRow("319") << qint64(319) << false << u"319ms"_s << amber << true;
    QTest::newRow("320") << qint64(320) << true << u"320ms"_s << red << true;
    // The daemon's never-measured value is not a figure to show.
    QTest::newRow("never measured") << qint64(65535) << true << u"未测"_s << QColor::fromRgb(0x94A3B8) << false;
  }
  void latency() {
    QFETCH(qint64, delay);
    QFETCH(bool, dark);
    QFETCH(QString, text);
    QFETCH(QColor, color);
    QFETCH(bool, tinted);
    const LatencyBadge badge = latencyBadge(delay, dark);
    QCOMPARE(badge.text, text);
    QCOMPARE(badge.color, color);
    QCOMPARE(badge.background.alpha() > 0, tinted);
    // rgb() reports full opacity whatever the alpha, so this compares only red, green and blue.
    if (tinted) QCOMPARE(badge.background.rgb(), color.rgb());  // a tint of the same colour
  }

  // Same limits as the latency badge (green below 150, amber to 319, red from 320), but an
  // untested node gets a different text and a tinted background.
  void nodePill_data() {
    QTest::addColumn<qint64>("delay");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("color");
    const QColor grey = QColor::fromRgb(0x94A3B8);
    QTest::newRow("untested") << qint64(0) << u"测速"_s << grey;
    QTest::newRow("never measured") << qint64(65535) << u"测速"_s << grey;
    QTest::newRow("failed") << qint64(-1) << u"超时"_s << QColor::fromRgb(kRed);
    QTest::newRow("149") << qint64(149) << u"149ms"_s << QColor::fromRgb(kGreen);
    QTest::newRow("150") << qint64(150) << u"150ms"_s << QColor::fromRgb(kAmber);
    QTest::newRow("320") << qint64(320) << u"320ms"_s << QColor::fromRgb(kRed);
  }
  void nodePill() {
    QFETCH(qint64, delay);
    QFETCH(QString, text);
    QFETCH(QColor, color);
    // Dark is fixed to true, which is why the table needs only the dark grey.
    const LatencyBadge pill = nodeDelayPill(delay, true);
    QCOMPARE(pill.text, text);
    QCOMPARE(pill.color, color);
    // Every pill, the untested one included, sits on a tint of its own colour.
    QVERIFY(pill.background.alpha() > 0);
    QCOMPARE(pill.background.rgb(), color.rgb());
  }

  void elapsed() {
    QCOMPARE(formatElapsed(0), u"00:00:00"_s);
    QCOMPARE(formatElapsed(309), u"00:05:09"_s);
    QCOMPARE(formatElapsed(3600 + 59), u"01:00:59"_s);
    // Hours are not wrapped into days; 360000 seconds simply widens the field to three digits.
    QCOMPARE(formatElapsed(100 * 3600), u"100:00:00"_s);
    QCOMPARE(formatElapsed(-5), u"00:00:00"_s);
  }

  void lines() {
    // An empty first argument yields the automatic label, even though the second names a node.
    QCOMPARE(lineLabel(QString(), u"香港 01"_s), u"智能自动选择（全节点优选）"_s);
    QCOMPARE(lineLabel(u"日本 01"_s, QString()), u"日本 01"_s);
    // When both names are equal the label shows the name once, without the separator used in the
    // next check.
    QCOMPARE(lineLabel(u"日本 01"_s, u"日本 01"_s), u"日本 01"_s);
    QCOMPARE(lineLabel(u"♻️ 自动选择"_s, u"香港 01"_s), u"♻️ 自动选择 · 香港 01"_s);

    QCOMPARE(nodeDescription(u"hysteria2"_s, QString(), false), u"Hysteria2 极速协议 · 4K/高速下载专线"_s);
    QCOMPARE(nodeDescription(u"vless"_s, QString(), false), u"VLESS-Reality 稳定专线 · 全协议解锁"_s);
    // Trojan gets the same description as vless.
    QCOMPARE(nodeDescription(u"trojan"_s, QString(), false), u"VLESS-Reality 稳定专线 · 全协议解锁"_s);
    // With the last argument true the text describes a group: it names the current node if there
    // is one, otherwise the next check's general wording applies.
    QCOMPARE(nodeDescription(u"Selector"_s, u"香港 01"_s, true), u"当前自动优选：香港 01"_s);
    QCOMPARE(nodeDescription(u"URLTest"_s, QString(), true), u"自动选择延迟最低节点"_s);
    QCOMPARE(nodeChip(u"hysteria2"_s, false), u"HYSTERIA2"_s);
    QCOMPARE(nodeChip(u"Selector"_s, true), u"智能组"_s);
  }
};

// Runs without any application object, so the functions tested here must not come to depend on one
// or on an event loop.
QTEST_APPLESS_MAIN(DisplayTest)
#include "display_test.moc"
