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
LatencyBadge latencyBadge(qint64 delayMs, bool darkTheme);

}  // namespace velmora::screens
