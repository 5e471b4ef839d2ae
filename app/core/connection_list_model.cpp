#include "app/core/connection_list_model.h"

#include <algorithm>

#include <QDateTime>
#include <QJsonObject>

namespace velmora::app {
namespace {

ConnectionRow readRow(const QJsonObject& o) {
  ConnectionRow r;
  r.id = o.value(QLatin1String("id")).toString();
  r.network = o.value(QLatin1String("network")).toString();
  r.type = o.value(QLatin1String("type")).toString();
  r.host = o.value(QLatin1String("host")).toString();
  r.port = o.value(QLatin1String("port")).toInt();
  const QString destination = o.value(QLatin1String("destination")).toString();
  if (r.host.isEmpty()) {
    // "1.2.3.4:443" or "[::1]:443": the address part.
    const qsizetype colon = destination.lastIndexOf(QLatin1Char(':'));
    r.host = colon > 0 ? destination.left(colon) : destination;
    if (r.host.startsWith(QLatin1Char('[')) && r.host.endsWith(QLatin1Char(']')))
      r.host = r.host.mid(1, r.host.size() - 2);
  }
  r.source = o.value(QLatin1String("source")).toString();
  r.process = o.value(QLatin1String("process")).toString();
  r.processPath = o.value(QLatin1String("processPath")).toString();
  r.rule = o.value(QLatin1String("rule")).toString();
  r.rulePayload = o.value(QLatin1String("rulePayload")).toString();
  for (const auto& step : o.value(QLatin1String("chain")).toArray()) r.chain.append(step.toString());
  r.upload = o.value(QLatin1String("upload")).toInteger();
  r.download = o.value(QLatin1String("download")).toInteger();
  r.startMs = QDateTime::fromString(o.value(QLatin1String("start")).toString(), Qt::ISODateWithMs).toMSecsSinceEpoch();
  r.searchText = QStringList{r.host,        QString::number(r.port),        r.process, r.rule,
                             r.rulePayload, r.chain.join(QLatin1Char(' ')), r.network}
                     .join(QLatin1Char('\n'))
                     .toLower();
  return r;
}

}  // namespace

int ConnectionListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ConnectionListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rows_.size()) return {};
  const ConnectionRow& r = rows_[index.row()];
  switch (role) {
    case IdRole: return r.id;
    case NetworkRole: return r.network;
    case TypeRole: return r.type;
    case Qt::DisplayRole:
    case HostRole: return r.host;
    case PortRole: return r.port;
    case SourceRole: return r.source;
    case ProcessRole: return r.process;
    case ProcessPathRole: return r.processPath;
    case RuleRole: return r.rule;
    case RulePayloadRole: return r.rulePayload;
    case ChainRole: return r.chain;
    case UploadRole: return static_cast<double>(r.upload);
    case DownloadRole: return static_cast<double>(r.download);
    case StartRole: return static_cast<double>(r.startMs);
    case UpSpeedRole: return r.upSpeed;
    case DownSpeedRole: return r.downSpeed;
    case SpeedRole: return r.upSpeed + r.downSpeed;
    default: return {};
  }
}

QHash<int, QByteArray> ConnectionListModel::roleNames() const {
  return {{IdRole, "connectionId"},     {NetworkRole, "network"},
          {TypeRole, "connectionType"}, {HostRole, "host"},
          {PortRole, "port"},           {SourceRole, "source"},
          {ProcessRole, "process"},     {ProcessPathRole, "processPath"},
          {RuleRole, "rule"},           {RulePayloadRole, "rulePayload"},
          {ChainRole, "chain"},         {UploadRole, "upload"},
          {DownloadRole, "download"},   {StartRole, "start"},
          {UpSpeedRole, "upSpeed"},     {DownSpeedRole, "downSpeed"},
          {SpeedRole, "speed"}};
}

void ConnectionListModel::merge(const QJsonArray& connections, qint64 nowMs) {
  const qint64 elapsed = lastPollMs_ > 0 ? nowMs - lastPollMs_ : 0;
  lastPollMs_ = nowMs;
  const int before = count();

  QList<bool> seen(rows_.size(), false);
  QList<ConnectionRow> added;
  qsizetype firstChanged = -1;
  qsizetype lastChanged = -1;
  for (const auto& value : connections) {
    const QJsonObject o = value.toObject();
    const QString id = o.value(QLatin1String("id")).toString();
    if (id.isEmpty()) continue;
    const auto known = byId_.constFind(id);
    if (known == byId_.cend()) {
      ConnectionRow row = readRow(o);
      // A new connection's first figures: its bytes over its age, at most one poll's.
      const qint64 age = std::max<qint64>(1000, std::min(nowMs - row.startMs, elapsed > 0 ? elapsed : 1000));
      row.upSpeed = static_cast<double>(row.upload) * 1000.0 / static_cast<double>(age);
      row.downSpeed = static_cast<double>(row.download) * 1000.0 / static_cast<double>(age);
      byId_.insert(id, -1);  // a repeated id in one answer is taken once
      added.append(std::move(row));
      continue;
    }
    const qsizetype i = known.value();
    if (i < 0 || seen[i]) continue;
    seen[i] = true;
    ConnectionRow& row = rows_[i];
    const qint64 upload = o.value(QLatin1String("upload")).toInteger();
    const qint64 download = o.value(QLatin1String("download")).toInteger();
    const double seconds = elapsed > 0 ? static_cast<double>(elapsed) / 1000.0 : 1.0;
    const double upSpeed = static_cast<double>(std::max<qint64>(0, upload - row.upload)) / seconds;
    const double downSpeed = static_cast<double>(std::max<qint64>(0, download - row.download)) / seconds;
    if (upload == row.upload && download == row.download && upSpeed == row.upSpeed && downSpeed == row.downSpeed) {
      continue;
    }
    row.upload = upload;
    row.download = download;
    row.upSpeed = upSpeed;
    row.downSpeed = downSpeed;
    if (firstChanged < 0) firstChanged = i;
    lastChanged = i;
  }
  if (firstChanged >= 0) {
    emit dataChanged(index(static_cast<int>(firstChanged)), index(static_cast<int>(lastChanged)),
                     {UploadRole, DownloadRole, UpSpeedRole, DownSpeedRole, SpeedRole});
  }

  // Closed connections leave in runs, from the back so earlier positions stay valid.
  bool removed = false;
  for (qsizetype end = rows_.size(); end > 0;) {
    if (seen[end - 1]) {
      --end;
      continue;
    }
    qsizetype begin = end - 1;
    while (begin > 0 && !seen[begin - 1]) --begin;
    beginRemoveRows({}, static_cast<int>(begin), static_cast<int>(end - 1));
    rows_.remove(begin, end - begin);
    endRemoveRows();
    removed = true;
    end = begin;
  }
  if (removed || !added.isEmpty()) {
    byId_.clear();
    byId_.reserve(rows_.size() + added.size());
    for (qsizetype i = 0; i < rows_.size(); ++i) byId_.insert(rows_[i].id, i);
  }
  if (!added.isEmpty()) {
    const qsizetype first = rows_.size();
    beginInsertRows({}, static_cast<int>(first), static_cast<int>(first + added.size() - 1));
    for (auto& row : added) {
      byId_.insert(row.id, rows_.size());
      rows_.append(std::move(row));
    }
    endInsertRows();
  }
  if (count() != before) emit countChanged();
}

void ConnectionListModel::clear() {
  lastPollMs_ = 0;
  if (rows_.isEmpty()) return;
  beginRemoveRows({}, 0, count() - 1);
  rows_.clear();
  byId_.clear();
  endRemoveRows();
  emit countChanged();
}

ConnectionFilterModel::ConnectionFilterModel(ConnectionListModel* source, QObject* parent)
    : QSortFilterProxyModel(parent), source_(source) {
  setSourceModel(source);
  setDynamicSortFilter(true);
  sort(0, Qt::DescendingOrder);
  connect(this, &QAbstractItemModel::rowsInserted, this, &ConnectionFilterModel::countChanged);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &ConnectionFilterModel::countChanged);
  connect(this, &QAbstractItemModel::modelReset, this, &ConnectionFilterModel::countChanged);
  connect(this, &QAbstractItemModel::layoutChanged, this, &ConnectionFilterModel::countChanged);
}

void ConnectionFilterModel::setFilterText(const QString& text) {
  if (text == filterText_) return;
  filterText_ = text;
  needle_ = text.trimmed().toLower();
  invalidateRowsFilter();
  emit filterTextChanged();
  emit countChanged();
}

void ConnectionFilterModel::setSortKey(const QString& key) {
  const QString wanted = key == QLatin1String("speed") ? key : QStringLiteral("start");
  if (wanted == sortKey_) return;
  sortKey_ = wanted;
  invalidate();
  emit sortKeyChanged();
}

bool ConnectionFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
  if (needle_.isEmpty()) return true;
  const auto& rows = source_->rows();
  return sourceRow >= 0 && sourceRow < rows.size() && rows[sourceRow].searchText.contains(needle_);
}

bool ConnectionFilterModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const ConnectionRow& a = source_->rows()[left.row()];
  const ConnectionRow& b = source_->rows()[right.row()];
  if (sortKey_ == QLatin1String("speed")) {
    const double sa = a.upSpeed + a.downSpeed;
    const double sb = b.upSpeed + b.downSpeed;
    if (sa != sb) return sa < sb;
  }
  // Newer connections first on a tie too, and the id keeps the order total.
  if (a.startMs != b.startMs) return a.startMs < b.startMs;
  return a.id < b.id;
}

}  // namespace velmora::app
