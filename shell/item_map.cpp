/*
 * A timer owned by the window walks the visible item tree ten times a second, gathers the named
 * items into one JSON object and replaces the file when the resulting text differs from the last
 * text written.
 */
#include "shell/item_map.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>
#include <QTimer>

namespace velmora::shell {

namespace {

void collect(QQuickItem* item, QJsonObject& out) {
  // Returning here drops the whole subtree, so children of a hidden or fully transparent item are
  // not listed either.
  if (!item->isVisible() || item->opacity() <= 0.0) return;
  if (const QString name = item->objectName(); !name.isEmpty() && item->width() > 0 && item->height() > 0) {
    const QPointF at = item->mapToScene(QPointF(0, 0));
    QJsonObject entry{{"x", at.x()}, {"y", at.y()}, {"w", item->width()}, {"h", item->height()}};
    if (const QVariant text = item->property("text"); text.isValid() && text.canConvert<QString>())
      entry.insert(QStringLiteral("text"), text.toString());
    // For a repeated name the item visited last wins, as insert() replaces the earlier entry.
    out.insert(name, entry);
  }
  for (QQuickItem* child : item->childItems()) collect(child, out);
}

}  // namespace

void keepItemMap(QQuickWindow* window, const QString& path) {
  auto* timer = new QTimer(window);
  auto last = std::make_shared<QByteArray>();
  QObject::connect(timer, &QTimer::timeout, window, [window, path, last] {
    QJsonObject items;
    collect(window->contentItem(), items);
    const QByteArray text = QJsonDocument(QJsonObject{{"window", QJsonArray{window->width(), window->height()}},
                                                      {"visible", window->isVisible()},
                                                      {"items", items}})
                                .toJson(QJsonDocument::Compact);
    if (text == *last) return;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(text);
    // The text is remembered only after a successful commit, so a failed write is tried again at
    // the next tick.
    if (file.commit()) *last = text;
  });
  timer->start(100);
}

}  // namespace velmora::shell
