#include "app/screens/scene_memory.h"

#include <QHash>
#include <QQuickItem>
#include <QVariantMap>

namespace velmora::screens {

using namespace Qt::Literals::StringLiterals;

namespace {

// A type declared in QML carries a generated suffix ("NodesScreen_QMLTYPE_12") that
// changes when the component is compiled again.
QString typeName(const QObject* object) {
  QString name = QString::fromLatin1(object->metaObject()->className());
  if (const qsizetype suffix = name.indexOf("_QML"_L1); suffix > 0) name.truncate(suffix);
  return name;
}

// The objects under `object` in the order they were declared, each with a key that is the
// same in a tree built again from the same component.
QList<std::pair<QString, QObject*>> keyedChildren(QObject* object) {
  // A list's delegates come from its model and are made afresh (its position is kept);
  // its header and footer are its own.
  if (object->inherits("QQuickItemView")) {
    QList<std::pair<QString, QObject*>> ends;
    for (const char* end : {"headerItem", "footerItem"}) {
      if (auto* item = object->property(end).value<QObject*>()) ends.emplace_back(QString::fromLatin1(end), item);
    }
    return ends;
  }
  QList<QObject*> children = object->children();
  // A popup's content hangs under the window's overlay, not under the popup.
  if (object->inherits("QQuickPopup")) {
    auto* content = object->property("contentItem").value<QObject*>();
    if (content && !children.contains(content)) children << content;
  }
  QList<std::pair<QString, QObject*>> keyed;
  keyed.reserve(children.size());
  QHash<QString, int> ranks;
  for (QObject* child : children) {
    const QString base = child->objectName().isEmpty() ? typeName(child) : u'@' + child->objectName();
    keyed.emplace_back(base + u'#' + QString::number(ranks[base]++), child);
  }
  return keyed;
}

QStringList keptPropertyNames(const QObject* object) {
  const QVariant names = object->property("keptProperties");
  return names.isValid() ? names.toStringList() : QStringList();
}

void captureInto(QObject* object, const QString& path, QVariantMap& out) {
  QVariantMap state;
  if (object->inherits("QQuickFlickable")) {
    // From the content's origin: a list that changed its width (its columns) has moved
    // its origin, and a fresh list starts at zero.
    state.insert(u"contentX"_s, object->property("contentX").toReal() - object->property("originX").toReal());
    state.insert(u"contentY"_s, object->property("contentY").toReal() - object->property("originY").toReal());
  }
  if (object->inherits("QQuickTextInput") || object->inherits("QQuickTextEdit")) {
    state.insert(u"text"_s, object->property("text"));
    state.insert(u"cursorPosition"_s, object->property("cursorPosition"));
    state.insert(u"activeFocus"_s, object->property("activeFocus"));
  }
  if (object->inherits("QQuickLoader")) state.insert(u"active"_s, object->property("active"));
  if (object->inherits("QQuickPopup")) state.insert(u"opened"_s, object->property("opened"));
  for (const QString& name : keptPropertyNames(object)) state.insert(u'.' + name, object->property(name.toUtf8()));
  if (!state.isEmpty()) out.insert(path, state);
  for (const auto& [key, child] : keyedChildren(object)) captureInto(child, path + u'/' + key, out);
}

void assign(QObject* object, const char* name, const QVariant& value) {
  if (value.isValid() && object->property(name) != value) object->setProperty(name, value);
}

void restoreFrom(QObject* object, const QString& path, const QVariantMap& saved) {
  const QVariantMap state = saved.value(path).toMap();
  // Pages made on demand first, so that what was in them can be put back.
  if (object->inherits("QQuickLoader")) assign(object, "active", state.value(u"active"_s));
  for (const QString& name : keptPropertyNames(object)) assign(object, name.toUtf8(), state.value(u'.' + name));
  // A dialog opens before its fields are filled: opening may reset them.
  if (object->inherits("QQuickPopup") && state.value(u"opened"_s).toBool() && !object->property("opened").toBool()) {
    QMetaObject::invokeMethod(object, "open");
  }
  if (object->inherits("QQuickTextInput") || object->inherits("QQuickTextEdit")) {
    assign(object, "text", state.value(u"text"_s));
    assign(object, "cursorPosition", state.value(u"cursorPosition"_s));
    if (state.value(u"activeFocus"_s).toBool()) QMetaObject::invokeMethod(object, "forceActiveFocus");
  }
  for (const auto& [key, child] : keyedChildren(object)) restoreFrom(child, path + u'/' + key, saved);
}

// Lays the fresh tree out now, parents before children, as the first frame would: a list
// scrolled before it knows its final width (its columns) would show other rows.
void layOut(QObject* object) {
  if (auto* item = qobject_cast<QQuickItem*>(object)) {
    // Only items in the window: some lay out for its renderer (a closed dialog is in none).
    if (!item->window()) return;
    item->ensurePolished();
    for (QQuickItem* child : item->childItems()) layOut(child);
  }
  for (const auto& [key, child] : keyedChildren(object)) {
    if (!qobject_cast<QQuickItem*>(child) || !qobject_cast<QQuickItem*>(object)) layOut(child);
  }
}

void restorePositions(QObject* object, const QString& path, const QVariantMap& saved) {
  for (const auto& [key, child] : keyedChildren(object)) restorePositions(child, path + u'/' + key, saved);
  if (object->inherits("QQuickFlickable")) {
    const QVariantMap state = saved.value(path).toMap();
    for (const char* axis : {"X", "Y"}) {
      const QVariant offset = state.value(u"content"_s + QLatin1StringView(axis));
      if (!offset.isValid()) continue;
      const QByteArray content = QByteArray("content") + axis;
      const qreal target = offset.toReal() + object->property(QByteArray("origin") + axis).toReal();
      if (!qFuzzyCompare(object->property(content).toReal() + 1.0, target + 1.0)) object->setProperty(content, target);
    }
    if (auto* item = qobject_cast<QQuickItem*>(object); item && item->window()) item->ensurePolished();
  }
}

}  // namespace

QVariant SceneMemory::capture(QObject* root) {
  if (!root) return {};
  QVariantMap saved;
  saved.insert(u"type"_s, typeName(root));
  captureInto(root, QString(), saved);
  return saved;
}

void SceneMemory::restore(QObject* root, const QVariant& saved) {
  const QVariantMap map = saved.toMap();
  // State of another view (the sign-in screen replaced the frame meanwhile) does not apply.
  if (!root || map.value(u"type"_s).toString() != typeName(root)) return;
  restoreFrom(root, QString(), map);
  layOut(root);
  restorePositions(root, QString(), map);
}

}  // namespace velmora::screens
