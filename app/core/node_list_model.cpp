/*
 * Holds a flat list of nodes for Qt views and picks the smallest change notice that fits an
 * update. A whole new list goes through setNodes, which patches rows or resets the model; a single
 * delay goes through setDelay by name. Both write a row before they emit dataChanged for it, so a
 * view that answers the signal by calling data() reads the new value.
 */
#include "app/core/node_list_model.h"

#include <algorithm>

namespace velmora::app {

// A valid parent is a row of this flat list, and rows have no children.
int NodeListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(nodes_.size());
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= nodes_.size()) return {};
  const ProxyNode& n = nodes_[index.row()];
  switch (role) {
    case Qt::DisplayRole:
    case NameRole: return n.name;
    case TypeRole: return n.type;
    case NowRole: return n.now;
    case DelayRole: return n.delay;
    case IsGroupRole: return n.isGroup;
    default: return {};
  }
}

QHash<int, QByteArray> NodeListModel::roleNames() const {
  return {{NameRole, "name"}, {TypeRole, "type"}, {NowRole, "now"}, {DelayRole, "delay"}, {IsGroupRole, "isGroup"}};
}

void NodeListModel::setNodes(QList<ProxyNode> nodes) {
  if (nodes == nodes_) return;
  // The same nodes in the same order (a refresh after a delay test): only the rows whose
  // values moved change, and the views keep their delegates and scroll positions.
  const bool sameRows = nodes.size() == nodes_.size() &&
                        std::equal(nodes.cbegin(), nodes.cend(), nodes_.cbegin(),
                                   [](const ProxyNode& a, const ProxyNode& b) { return a.name == b.name; });
  // Names must match in order: going from [A, B] to [B, A] keeps the size but still takes the
  // reset below.
  if (sameRows) {
    for (qsizetype i = 0; i < nodes.size(); ++i) {
      if (nodes[i] == nodes_[i]) continue;
      nodes_[i] = std::move(nodes[i]);
      const QModelIndex idx = index(static_cast<int>(i));
      // The name roles are left out because sameRows has shown the names to be equal.
      emit dataChanged(idx, idx, {TypeRole, NowRole, DelayRole, IsGroupRole});
    }
    return;
  }
  // Compared before the move below, after which the size of the argument no longer tells anything.
  const bool countChanges = nodes.size() != nodes_.size();
  beginResetModel();
  nodes_ = std::move(nodes);
  endResetModel();
  if (countChanges) emit countChanged();
}

bool NodeListModel::setDelay(const QString& name, int delay) {
  bool changed = false;
  for (qsizetype i = 0; i < nodes_.size(); ++i) {
    // The loop goes on after a match because names may repeat. A row that already has this delay
    // is skipped, so a repeated result emits nothing and returns false.
    if (nodes_[i].name != name || nodes_[i].delay == delay) continue;
    nodes_[i].delay = delay;
    const QModelIndex idx = index(static_cast<int>(i));
    emit dataChanged(idx, idx, {DelayRole});
    changed = true;
  }
  return changed;
}

}  // namespace velmora::app
