// The live connection list as the connections page sees it: polled once a second from
// the daemon while the page is open, merged into a list model by id, sorted and
// filtered by a model on top. Close and explain operations go through the controller.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "app/core/connection_list_model.h"

namespace velmora::app {
class CoreClient;
}

namespace velmora::screens {

class ConnectionsFeed : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(velmora::app::ConnectionFilterModel* model READ model CONSTANT)
  Q_PROPERTY(velmora::app::ConnectionListModel* rows READ rows CONSTANT)
  // Polls while true; a page sets it while it is shown.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(double uploadTotal READ uploadTotal NOTIFY totalsChanged)
  Q_PROPERTY(double downloadTotal READ downloadTotal NOTIFY totalsChanged)
  // The last poll's failure, empty after a good poll.
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)

 public:
  explicit ConnectionsFeed(QObject* parent = nullptr);

  app::ConnectionFilterModel* model() { return &filter_; }
  app::ConnectionListModel* rows() { return &rows_; }
  bool active() const { return active_; }
  void setActive(bool active);
  double uploadTotal() const { return uploadTotal_; }
  double downloadTotal() const { return downloadTotal_; }
  const QString& error() const { return error_; }

  // Where the polls go; none keeps the list as the last snapshot left it.
  void setCore(app::CoreClient* core) { core_ = core; }
  // Merges one answer of GET /connections taken now.
  Q_INVOKABLE void applySnapshot(const QVariantMap& snapshot);
  void applySnapshot(const QJsonObject& snapshot, qint64 nowMs);
  // Polls at once (after a close, so the list follows without waiting for the tick).
  Q_INVOKABLE void refresh();

 signals:
  void activeChanged();
  void totalsChanged();
  void errorChanged();

 private:
  QCoro::Task<void> poll();
  void setError(const QString& text);

  app::ConnectionListModel rows_;
  app::ConnectionFilterModel filter_{&rows_};
  QTimer timer_;
  QPointer<app::CoreClient> core_;
  bool active_ = false;
  bool polling_ = false;
  double uploadTotal_ = 0;
  double downloadTotal_ = 0;
  QString error_;
};

}  // namespace velmora::screens
