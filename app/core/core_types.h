// Records of the daemon's control API as the UI keeps them.
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

namespace velmora::app {

// Delays are milliseconds; these two values are not measurements.
inline constexpr int kDelayFailed = -1;
inline constexpr int kDelayUnknown = 65535;

struct TrafficSample {
  qint64 up = 0;
  qint64 down = 0;
  qint64 upTotal = 0;
  qint64 downTotal = 0;
  bool running = false;
  bool operator==(const TrafficSample&) const = default;
};

struct CoreHealth {
  bool running = false;
  bool isAdmin = false;
  bool autostartEnabled = false;
};

struct ProxyNode {
  QString name;
  QString type;
  QString now;
  int delay = 0;
  bool isGroup = false;
  bool operator==(const ProxyNode&) const = default;
};

struct ProxiesSnapshot {
  QString primaryGroup;
  QString selected;
  QString selectedNow;
  QList<ProxyNode> nodes;
};

}  // namespace velmora::app

Q_DECLARE_METATYPE(velmora::app::TrafficSample)
