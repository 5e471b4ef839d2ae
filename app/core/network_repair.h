// Keeps the user's network working when the daemon cannot: restores the system proxy from
// the daemon's durable backup when the daemon dies, repairs leftovers when the UI starts
// (also at log-on), and runs the "修复网络" repair on request.
#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/core/liveness.h"

namespace velmora::app {

class CoreClient;

class NetworkRepair : public QObject {
  Q_OBJECT

 public:
  // Repairs leftovers of an earlier run at once, before the daemon is started.
  explicit NetworkRepair(CoreClient& core, QObject* parent = nullptr);
  ~NetworkRepair() override;

  // The repair the user asks for: through the daemon when one runs (it owns its change),
  // else here. Returns the notice that says what was done; throws AppError on a failure.
  QCoro::Task<QString> repair();

  // The notice of the last repair done without being asked (start, daemon death); empty
  // when there was nothing to do.
  const QString& lastAutomaticNotice() const { return lastAutomatic_; }

 signals:
  // The daemon died while the client ran; the settings are back (or `notice` says why
  // not). The screens show the disconnected state and offer to reconnect.
  void daemonLost(const QString& notice);

 private:
  // Runs the repair in this process; the notice, or the error text when it failed.
  QString repairHere(bool* failed);
  void onDaemonExited();

  Liveness life_{QStringLiteral("the network repair")};
  CoreClient& core_;
  QString lastAutomatic_;
};

}  // namespace velmora::app
