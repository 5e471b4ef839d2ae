// Pieces shared by the shell's tests: the fake service as a child process, a per-test home
// so the controller never touches the developer's files, and waiting on the event loop.
#pragma once

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <signal.h>
#include <sys/prctl.h>
#include <QTemporaryDir>
#include <QTest>

namespace velmora::shell::test {

// Live (not zombie) velmora-core processes whose parent is `parent` (any parent when it is
// negative).
inline QList<qint64> daemonsOf(qint64 parent) {
  QList<qint64> pids;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QString line = QString::fromLatin1(stat.readAll());
    const qsizetype close = line.lastIndexOf(u')');
    if (close < 0 || !line.left(close).contains(QStringLiteral("(velmora-core"))) continue;
    const QStringList rest = line.mid(close + 2).split(u' ');
    if (rest.size() > 1 && rest[0] != QStringLiteral("Z") && (parent < 0 || rest[1].toLongLong() == parent))
      pids << entry.toLongLong();
  }
  return pids;
}

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QTest::qWait(10);
  }
  return true;
}

// Points the per-user directories and the daemon lookup at a fresh temporary home.
class IsolatedHome {
 public:
  IsolatedHome() {
    qputenv("XDG_DATA_HOME", (dir_.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir_.path() + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (dir_.path() + "/cache").toUtf8());
#ifdef VELMORA_CORE_BIN
    qputenv("VELMORA_CORE_PATH", VELMORA_CORE_BIN);
#endif
  }
  QString path() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
};

class FakeService {
 public:
  FakeService() {
    process_.setProgram(QStringLiteral(VELMORA_FAKE_SERVICE_BIN));
    // The service goes with the test even when the test dies.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process_.start();
    if (!process_.waitForStarted(5000)) return;
    waitUntil([this] { return process_.canReadLine(); });
    origin_ = QJsonDocument::fromJson(process_.readLine()).object().value("origin").toString();
    if (!origin_.isEmpty()) qputenv("VELMORA_SERVICE_ORIGIN", origin_.toUtf8());
  }
  ~FakeService() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  const QString& origin() const { return origin_; }
  bool ok() const { return !origin_.isEmpty(); }

 private:
  QProcess process_;
  QString origin_;
};

}  // namespace velmora::shell::test
