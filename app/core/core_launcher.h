// Starts the one velmora-core process beside the UI and learns its port and token from the
// ready banner.
#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/core/liveness.h"

namespace velmora::app {

class LaunchAttempt;

class CoreLauncher : public QObject {
  Q_OBJECT

 public:
  explicit CoreLauncher(QObject* parent = nullptr);
  ~CoreLauncher() override;

  // "velmora-core.exe" on Windows, "velmora-core" elsewhere.
  static QString coreExecutableName();
  // VELMORA_CORE_PATH when it names a file, else the first existing install candidate.
  // Throws CoreError when there is none.
  static QString findCoreExecutable();
  // The daemon's home: the application data directory's "core", or a temporary fallback.
  static QCoro::Task<QString> resolveCoreHome();

  // Returns when a live daemon is known; concurrent callers share one start attempt and
  // its outcome.
  QCoro::Task<void> ensureStarted();

  // Kills the stored process; nothing when there is none.
  void terminate();
  // Waits until the stored process has ended; false when it has not within `limit`.
  QCoro::Task<bool> waitForExit(std::chrono::milliseconds limit);
  // Forgets process, port and token (after a shutdown). The process is not touched.
  void forget();
  // The live daemon was asked to end: its exit is no crash.
  void expectExit() { exitExpected_ = true; }
  bool exitExpected() const { return exitExpected_; }

  bool hasLiveDaemon() const { return process_ && port_ && !token_.isEmpty(); }
  bool hasProcess() const { return !process_.isNull(); }
  QProcess* process() const { return process_.data(); }
  std::optional<int> port() const { return port_; }
  const QString& token() const { return token_; }
  bool isAdmin() const { return isAdmin_; }
  bool autostartEnabled() const { return autostartEnabled_; }
  void setIsAdmin(bool v) { isAdmin_ = v; }
  void setAutostartEnabled(bool v) { autostartEnabled_ = v; }

 signals:
  // The live daemon's process ended on its own.
  void daemonExited();
  void startAttemptFinished();

 private:
  QCoro::Task<void> launch();
  void onProcessExit(QProcess* process, LaunchAttempt* attempt, int exitCode);

  Liveness life_{QStringLiteral("the daemon launcher")};
  QPointer<QProcess> process_;
  std::optional<int> port_;
  QString token_;
  bool isAdmin_ = false;
  bool autostartEnabled_ = false;
  bool startInFlight_ = false;
  bool exitExpected_ = false;
  std::exception_ptr startError_;
};

}  // namespace velmora::app
