// The node list as a list model: a delay result updates its rows in place.
#pragma once

#include <QAbstractListModel>
#include <QList>

#include "app/core/core_types.h"

namespace velmora::app {

class NodeListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { NameRole = Qt::UserRole + 1, TypeRole, NowRole, DelayRole, IsGroupRole };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(nodes_.size()); }
  const QList<ProxyNode>& nodes() const { return nodes_; }
  void setNodes(QList<ProxyNode> nodes);
  // Every row of that name gets the delay; returns whether any row changed.
  bool setDelay(const QString& name, int delay);

 signals:
  void countChanged();

 private:
  QList<ProxyNode> nodes_;
};

}  // namespace velmora::app
