// What a user would notice of a view that is destroyed and built again: where each list and
// page was scrolled, the text typed into fields, which dialogs and sheets were open, which
// pages were opened on demand, and the properties a view names in `keptProperties`. The
// window drops its whole scene while it sits hidden in the tray and builds it anew on show;
// this carries that state across.
#pragma once

#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace velmora::screens {

class SceneMemory : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // The state under `root`, keyed by each object's place in the tree (its objectName, or
  // its type and rank among its siblings of that type). Null for a null root.
  Q_INVOKABLE static QVariant capture(QObject* root);
  // Puts `saved` back on a tree built from the same component; places that are missing now
  // are skipped, and values equal to what the fresh tree holds are left alone (so their
  // bindings stay).
  Q_INVOKABLE static void restore(QObject* root, const QVariant& saved);
};

}  // namespace velmora::screens
