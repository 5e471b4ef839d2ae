// The display rules as the QML singleton `Display`.
#pragma once

#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/screens/display.h"

namespace velmora::screens {

// The `screens::` qualifier in every method is needed: inside the class an unqualified name would
// find the member itself instead of the free function. The object holds no state, so a result
// depends on the arguments alone.
class DisplayObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Display)
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE QString formatBytes(qint64 bytes) const { return screens::formatBytes(bytes); }
  Q_INVOKABLE QString formatSpeed(qint64 bytesPerSecond) const { return screens::formatSpeed(bytesPerSecond); }
  Q_INVOKABLE QString formatYuan(qint64 cents) const { return screens::formatYuan(cents); }
  Q_INVOKABLE QString regionFlag(const QString& name) const { return screens::regionFlag(name); }
  // {text, color, background, tinted}
  Q_INVOKABLE QVariantMap latencyBadge(qint64 delayMs, bool darkTheme) const {
    return badgeMap(screens::latencyBadge(delayMs, darkTheme));
  }
  Q_INVOKABLE QVariantMap nodeDelayPill(qint64 delayMs, bool darkTheme) const {
    return badgeMap(screens::nodeDelayPill(delayMs, darkTheme));
  }
  Q_INVOKABLE QString formatElapsed(qint64 seconds) const { return screens::formatElapsed(seconds); }
  Q_INVOKABLE QString lineLabel(const QString& node, const QString& now) const { return screens::lineLabel(node, now); }
  Q_INVOKABLE QString nodeDescription(const QString& type, const QString& now, bool isGroup) const {
    return screens::nodeDescription(type, now, isGroup);
  }
  Q_INVOKABLE QString nodeChip(const QString& type, bool isGroup) const { return screens::nodeChip(type, isGroup); }

 private:
  // Copies the plain struct into a map, whose keys a QML expression can read as properties such as
  // `badge.text`. `tinted` is derived from the background's alpha: 0, the transparent case, gives
  // false and 1 to 255 gives true, so a view need not take the colour apart.
  static QVariantMap badgeMap(const LatencyBadge& b) {
    return {{QStringLiteral("text"), b.text},
            {QStringLiteral("color"), b.color},
            {QStringLiteral("background"), b.background},
            {QStringLiteral("tinted"), b.background.alpha() > 0}};
  }
};

}  // namespace velmora::screens
