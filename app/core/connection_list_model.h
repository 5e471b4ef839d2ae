// The daemon's live connections as list models. Each poll's snapshot is merged into the
// rows by connection id: rows that moved bytes change in place, closed connections are
// removed and new ones appended, so views keep their delegates and scroll positions and
// the list is never reset. The filter model on top sorts and filters for the page.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>

namespace velmora::app {

struct ConnectionRow {
  QString id;
  QString network;
  QString type;
  QString host;  // the name when known, else the destination address
  int port = 0;
  QString source;
  QString process;
  QString processPath;
  QString rule;
  QString rulePayload;
  QStringList chain;  // outermost group first, the node last
  qint64 upload = 0;
  qint64 download = 0;
  qint64 startMs = 0;  // milliseconds since the epoch
  double upSpeed = 0;  // bytes per second over the last poll
  double downSpeed = 0;
  QString searchText;  // lower-case text the filter looks in
};

class ConnectionListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    NetworkRole,
    TypeRole,
    HostRole,
    PortRole,
    SourceRole,
    ProcessRole,
    ProcessPathRole,
    RuleRole,
    RulePayloadRole,
    ChainRole,
    UploadRole,
    DownloadRole,
    StartRole,
    UpSpeedRole,
    DownSpeedRole,
    SpeedRole,  // up and down together, what "by speed" sorts on
  };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  const QList<ConnectionRow>& rows() const { return rows_; }
  // Merges the "connections" array of one poll taken at `nowMs`.
  void merge(const QJsonArray& connections, qint64 nowMs);
  void clear();

 signals:
  void countChanged();

 private:
  QList<ConnectionRow> rows_;
  QHash<QString, qsizetype> byId_;
  qint64 lastPollMs_ = 0;
};

class ConnectionFilterModel : public QSortFilterProxyModel {
  Q_OBJECT
  Q_PROPERTY(QString filterText READ filterText WRITE setFilterText NOTIFY filterTextChanged)
  // "speed" (fastest first) or "start" (newest first).
  Q_PROPERTY(QString sortKey READ sortKey WRITE setSortKey NOTIFY sortKeyChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  explicit ConnectionFilterModel(ConnectionListModel* source, QObject* parent = nullptr);

  const QString& filterText() const { return filterText_; }
  void setFilterText(const QString& text);
  const QString& sortKey() const { return sortKey_; }
  void setSortKey(const QString& key);
  int count() const { return rowCount(); }

 signals:
  void filterTextChanged();
  void sortKeyChanged();
  void countChanged();

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

 private:
  ConnectionListModel* source_;
  QString filterText_;
  QString needle_;
  QString sortKey_ = QStringLiteral("start");
};

}  // namespace velmora::app
