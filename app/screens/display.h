// Display rules shared by every screen: byte counts, speeds, money, region flags and
// latency badges. Plain functions so they can be checked without a scene.
#pragma once

#include <QColor>
#include <QString>

namespace velmora::screens {

// Colours that carry meaning on every screen.
inline constexpr QRgb kAccentOrange = 0xFFF97316;
inline constexpr QRgb kGreen = 0xFF10B981;
inline constexpr QRgb kAmber = 0xFFF59E0B;
inline constexpr QRgb kRed = 0xFFEF4444;
inline constexpr QRgb kBlue = 0xFF3B82F6;
inline constexpr QRgb kGreyDark = 0xFF94A3B8;
inline constexpr QRgb kGreyLight = 0xFF64748B;

QString formatBytes(qint64 bytes);
QString formatSpeed(qint64 bytesPerSecond);
QString formatYuan(qint64 cents);
QString regionFlag(const QString& name);

struct LatencyBadge {
  QString text;
  QColor color;
  // Transparent for a node that was never tested.
  QColor background;
};
// The daemon's value for a node it has never measured.
inline constexpr qint64 kDelayNeverMeasured = 65535;
// 0 and the never-measured value both mean "no test yet": neither is shown as a figure.
bool untestedDelay(qint64 delayMs);

// The badge of the picker and the line card: "未测" for an untested node.
LatencyBadge latencyBadge(qint64 delayMs, bool darkTheme);
// The delay pill of a node card: "测速" (grey, tinted) for an untested node, otherwise as
// latencyBadge.
LatencyBadge nodeDelayPill(qint64 delayMs, bool darkTheme);

// Hours, minutes and seconds of at least two digits each: 00:05:09, 100:00:00.
QString formatElapsed(qint64 seconds);
// The current line as the accelerate screen names it.
QString lineLabel(const QString& selectedNode, const QString& selectedNow);
// The grey line and the chip of a node card.
QString nodeDescription(const QString& type, const QString& now, bool isGroup);
QString nodeChip(const QString& type, bool isGroup);

}  // namespace velmora::screens
