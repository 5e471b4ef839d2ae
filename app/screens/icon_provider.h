// Renders the line icons as SVG at the exact size asked for, in any colour:
// image://velmora-icon/<svg path data>?color=<#rrggbb or #aarrggbb>&stroke=<width>&filled=<0|1>
#pragma once

#include <QColor>
#include <QQuickImageProvider>

namespace velmora::screens {

inline constexpr char kIconProviderId[] = "velmora-icon";

class IconProvider : public QQuickImageProvider {
 public:
  IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

  // The SVG document for one icon; exposed for tests.
  static QByteArray svgFor(const QString& pathData, const QColor& color, double strokeWidth, bool filled);
};

}  // namespace velmora::screens
