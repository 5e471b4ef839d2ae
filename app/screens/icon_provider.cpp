/*
 * Turns an image id, made of percent-encoded path data and a query, into a rendered icon.
 * requestImage splits the id at the first '?', checks the path and colour, and only then has
 * svgFor build a document to draw. Input that fails a check gives the same transparent image left
 * blank.
 */
#include "app/screens/icon_provider.h"

#include <QColor>
#include <QPainter>
#include <QSvgRenderer>
#include <QUrlQuery>

namespace velmora::screens {

namespace {
// A path longer than this is not one of ours.
constexpr qsizetype kMaxPath = 4096;
// Bounds the image memory: 512 x 512 pixels of 4 bytes are 1 MiB.
constexpr int kMaxSide = 512;

// Quotes and angle brackets are not in the set, so the text cannot end the `d` attribute.
bool plainPathData(const QString& d) {
  for (QChar c : d) {
    if (!(c.isDigit() || c.isSpace() || QStringLiteral("MmLlHhVvCcSsQqTtAaZz.,-+eE").contains(c))) return false;
  }
  return true;
}
}  // namespace

// The rgb name drops alpha, so it travels as opacity; an opaque filled icon gets fill-opacity
// 0.280.
QByteArray IconProvider::svgFor(const QString& pathData, const QColor& color, double strokeWidth, bool filled) {
  const QString rgb = color.name(QColor::HexRgb);
  const QString alpha = QString::number(color.alphaF(), 'f', 3);
  const QString fill =
      filled
          ? QStringLiteral("fill=\"%1\" fill-opacity=\"%2\"").arg(rgb, QString::number(0.28 * color.alphaF(), 'f', 3))
          : QStringLiteral("fill=\"none\"");
  return QStringLiteral(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path d=\"%1\" %2 stroke=\"%3\" "
             "stroke-opacity=\"%4\" stroke-width=\"%5\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>")
      .arg(pathData, fill, rgb, alpha, QString::number(strokeWidth, 'f', 2))
      .toUtf8();
}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  // Each side falls back by itself: 48x0 becomes 48x24.
  const QSize side(requestedSize.width() > 0 ? qMin(requestedSize.width(), kMaxSide) : 24,
                   requestedSize.height() > 0 ? qMin(requestedSize.height(), kMaxSide) : 24);
  if (size) *size = side;
  QImage image(side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);

  const qsizetype q = id.indexOf(u'?');
  const QString path = QUrl::fromPercentEncoding((q < 0 ? id : id.left(q)).toUtf8());
  const QUrlQuery query(q < 0 ? QString() : id.mid(q + 1));
  const QColor color(query.queryItemValue(QStringLiteral("color"), QUrl::FullyDecoded));
  bool strokeOk = false;
  const double stroke = query.queryItemValue(QStringLiteral("stroke")).toDouble(&strokeOk);
  // Only path data and a parsed colour reach the SVG text: nothing can inject markup.
  if (path.isEmpty() || path.size() > kMaxPath || !plainPathData(path) || !color.isValid()) return image;
  // A width of 9 is drawn as 4.0, an unreadable one as 1.9.
  QSvgRenderer renderer(svgFor(path, color, strokeOk ? qBound(0.5, stroke, 4.0) : 1.9,
                               query.queryItemValue(QStringLiteral("filled")) == QLatin1String("1")));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(QPointF(0, 0), side));
  return image;
}

}  // namespace velmora::screens
