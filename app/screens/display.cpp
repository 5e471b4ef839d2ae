/*
 * Turns byte counts, amounts, delays and node names into the texts and colours shown on screen.
 * The functions keep no state, so equal input gives equal output. Both delay badges rely on
 * untestedDelay to set unmeasured nodes apart, and nodeDelayPill passes measured ones on to
 * latencyBadge.
 */
#include "app/screens/display.h"

#include <algorithm>
#include <array>

namespace velmora::screens {

using namespace Qt::Literals::StringLiterals;

QString formatBytes(qint64 bytes) {
  // Negative counts show as zero too.
  if (bytes < 1) return u"0 B"_s;
  static constexpr std::array<const char16_t*, 5> kUnits{u"B", u"KB", u"MB", u"GB", u"TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so larger values stay in TB. 1536 becomes "1.50 KB", and 150 times
  // 1048576 becomes "150.0 MB".
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  // Whole bytes keep two decimals so a count just under a kilobyte does not look rounded.
  const int decimals = (unit > 0 && value >= 100) ? 1 : 2;
  return QString::number(value, 'f', decimals) + u' ' + QString::fromUtf16(kUnits[unit]);
}

QString formatSpeed(qint64 bytesPerSecond) {
  if (bytesPerSecond <= 0) return u"0 B/s"_s;
  return formatBytes(bytesPerSecond) + u"/s"_s;
}

QString formatYuan(qint64 cents) {
  // Integer arithmetic: a double would print 0.29 yuan as 0.28 for some inputs.
  const bool negative = cents < 0;
  // Adding 1 before the negation keeps the smallest qint64 from overflowing: -29 gives 28, then
  // 29, shown as "¥-0.29".
  const quint64 magnitude = negative ? static_cast<quint64>(-(cents + 1)) + 1 : static_cast<quint64>(cents);
  return u"¥"_s + (negative ? u"-"_s : QString()) + QString::number(magnitude / 100) + u'.' +
         QString::number(magnitude % 100).rightJustified(2, u'0');
}

QString regionFlag(const QString& name) {
  struct Rule {
    const char16_t* a;
    const char16_t* b;
    const char16_t* flag;
  };
  static constexpr Rule kRules[] = {
      {u"自动", nullptr, u"⚡"}, {u"故障", nullptr, u"🛡️"},  {u"日本", u"JP", u"🇯🇵"}, {u"香港", u"HK", u"🇭🇰"},
      {u"美国", u"US", u"🇺🇸"},   {u"新加坡", u"SG", u"🇸🇬"}, {u"台湾", u"TW", u"🇹🇼"},
  };
  // The first match wins, so an automatic group that also names a region gets the bolt, not the
  // flag.
  for (const Rule& rule : kRules) {
    if (name.contains(QString::fromUtf16(rule.a), Qt::CaseSensitive) ||
        (rule.b && name.contains(QString::fromUtf16(rule.b), Qt::CaseSensitive))) {
      return QString::fromUtf16(rule.flag);
    }
  }
  return u"🌐"_s;
}

namespace {
QColor tint(QRgb rgb) {
  QColor c = QColor::fromRgb(rgb);
  c.setAlphaF(0.14f);
  return c;
}
}  // namespace

// Negative delays are not untested; latencyBadge shows them as timeouts.
bool untestedDelay(qint64 delayMs) { return delayMs == 0 || delayMs >= kDelayNeverMeasured; }

LatencyBadge latencyBadge(qint64 delayMs, bool darkTheme) {
  // Must come before the colour choice, where a delay of 0 would count as fast and turn green.
  if (untestedDelay(delayMs)) {
    return {u"未测"_s, QColor::fromRgb(darkTheme ? kGreyDark : kGreyLight), QColor(Qt::transparent)};
  }
  if (delayMs < 0) return {u"超时"_s, QColor::fromRgb(kRed), tint(kRed)};
  // 149 is green, 150 and 319 are amber, 320 is red.
  const QRgb rgb = delayMs < 150 ? kGreen : (delayMs < 320 ? kAmber : kRed);
  return {QString::number(delayMs) + u"ms"_s, QColor::fromRgb(rgb), tint(rgb)};
}

LatencyBadge nodeDelayPill(qint64 delayMs, bool darkTheme) {
  if (untestedDelay(delayMs)) {
    // Only the untested case differs from latencyBadge: another label, and a grey tint where that
    // one is transparent.
    return {u"测速"_s, QColor::fromRgb(darkTheme ? kGreyDark : kGreyLight), tint(darkTheme ? kGreyDark : kGreyLight)};
  }
  return latencyBadge(delayMs, darkTheme);
}

QString formatElapsed(qint64 seconds) {
  // Negative spans show as zero. 3725 gives "01:02:05"; hours are not wrapped into days, so 360000
  // gives "100:00:00".
  const qint64 s = std::max<qint64>(0, seconds);
  auto two = [](qint64 v) { return QString::number(v).rightJustified(2, u'0'); };
  return two(s / 3600) + u':' + two(s / 60 % 60) + u':' + two(s % 60);
}

QString lineLabel(const QString& selectedNode, const QString& selectedNow) {
  if (selectedNode.isEmpty()) return u"智能自动选择（全节点优选）"_s;
  // The second name is added only when it tells more than the first.
  if (selectedNow.isEmpty() || selectedNow == selectedNode) return selectedNode;
  return selectedNode + u" · "_s + selectedNow;
}

QString nodeDescription(const QString& type, const QString& now, bool isGroup) {
  // Checked before isGroup, so a group with a known current node names that node.
  if (!now.isEmpty()) return u"当前自动优选："_s + now;
  if (isGroup) return u"自动选择延迟最低节点"_s;
  if (type.toUpper().contains(u"HYSTERIA"_s)) return u"Hysteria2 极速协议 · 4K/高速下载专线"_s;
  return u"VLESS-Reality 稳定专线 · 全协议解锁"_s;
}

QString nodeChip(const QString& type, bool isGroup) { return isGroup ? u"智能组"_s : type.toUpper(); }

}  // namespace velmora::screens
