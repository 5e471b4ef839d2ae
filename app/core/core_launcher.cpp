#include "app/core/core_launcher.h"

#include <filesystem>
#include <system_error>

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStandardPaths>

#include "app/core/errors.h"
#include "app/core/json_read.h"
#include "app/core/launch_attempt.h"
#include "app/core/signal_race.h"
#include "velmora/settings.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

#ifdef Q_OS_WIN
constexpr QChar kSep = u'\\';
#else
constexpr QChar kSep = u'/';
#endif

// Covers only the wait for the banner, which begins after the process has left the Starting state.
constexpr auto kBannerLimit = 12s;

// Each part gets one separator before it: /opt/v with core and bin gives /opt/v/core/bin.
QString joinPath(QString first, std::initializer_list<QString> rest) {
  for (const QString& part : rest) first += kSep + part;
  return first;
}

// The size is passed along because a string_view need not end in a zero byte.
QString fromView(std::string_view v) { return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size())); }

// A directory does not count; an unreadable location is an error, not a "no".
bool fileExists(const QString& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(std::filesystem::path(path.toStdU16String()), ec);
  if (ec) {
    // These errors mean that no file can be there, so the search may go on. Any other error leaves
    // findCoreExecutable() as an exception and ends the search at that candidate.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
        ec == std::errc::filename_too_long) {
      return false;
    }
    throw PlatformError(u"Cannot check existence of file: %1: %2"_s.arg(path, QString::fromStdString(ec.message())));
  }
  return std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// mkpath also creates missing parents, but only the last directory gets owner permissions. False
// means that the directory could not be created.
bool makeOwnerDir(const QString& path) {
  QDir dir(path);
  if (dir.exists()) return true;
  if (!QDir().mkpath(path)) return false;
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return true;
}

}  // namespace

// Chunks may split a line anywhere: {"rea followed by dy":true} and a line feed gives one line, on
// the second call. The line is cut from the buffer before it is handled, so the buffer is already
// consistent when stdoutLine() emits completed().
void LaunchAttempt::feedStdout(const QByteArray& bytes) {
  stdoutPending_ += bytes;
  qsizetype nl;
  while ((nl = stdoutPending_.indexOf('\n')) >= 0) {
    const QByteArray line = stdoutPending_.left(nl);
    stdoutPending_.remove(0, nl + 1);
    stdoutLine(line);
  }
}

void LaunchAttempt::feedStderr(const QByteArray& bytes) {
  stderrPending_ += bytes;
  qsizetype nl;
  while ((nl = stderrPending_.indexOf('\n')) >= 0) {
    const QByteArray line = stderrPending_.left(nl);
    stderrPending_.remove(0, nl + 1);
    stderrLine(line);
  }
}

void LaunchAttempt::finishStreams() {
  // The exchange empties the buffer before the line is handled, so a second call finds nothing to
  // do.
  if (!stdoutPending_.isEmpty()) stdoutLine(std::exchange(stdoutPending_, {}));
  if (!stderrPending_.isEmpty()) stderrLine(std::exchange(stderrPending_, {}));
}

void LaunchAttempt::stdoutLine(const QByteArray& raw) {
  if (completed_) return;
  const QString line = QString::fromUtf8(raw).trimmed();
  // Ordinary log lines are passed over here; only a JSON object whose "ready" is true counts as
  // the banner.
  if (!line.startsWith(u'{')) return;
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return;
  if (!json::flag(doc.object(), "ready"_L1)) return;
  // The banner is stored before the signal, because a listener may read it at once.
  banner_ = doc.object();
  completed_ = true;
  emit completed();
}

void LaunchAttempt::stderrLine(const QByteArray& raw) {
  QString line = QString::fromUtf8(raw);
  // On Windows lines end in CR LF, and the feed loop removed only the LF.
  if (line.endsWith(u'\r')) line.chop(1);
  // The limit is tested before the append, so lines stay whole: at 3999 characters a line of 500
  // is still taken, giving 4499, and later lines are dropped.
  if (stderr_.size() < kStderrLimit) stderr_ += line;
}

// The first result wins, so a completed attempt holds either a banner or a failure, not both.
// launch() relies on this when it dereferences the banner.
void LaunchAttempt::fail(const QString& message) {
  if (completed_) return;
  failure_ = message;
  completed_ = true;
  emit completed();
}

CoreLauncher::CoreLauncher(QObject* parent) : QObject(parent) {}

CoreLauncher::~CoreLauncher() {
  // Ended first, so that a coroutine resumed during the clean-up below stops at its liveness
  // check.
  life_.end();
  // Our children include the daemon's QProcess (and one still starting), whose destructor
  // would otherwise complain and wait for it.
  for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
    // Must precede the kill: finished() can be emitted inside waitForFinished() and would run
    // onProcessExit() on a launcher that is being destroyed.
    process->disconnect(this);
    process->kill();
    process->waitForFinished(1000);
  }
}

QString CoreLauncher::coreExecutableName() {
#ifdef Q_OS_WIN
  return u"velmora-core.exe"_s;
#else
  return u"velmora-core"_s;
#endif
}

QString CoreLauncher::findCoreExecutable() {
  const QString fromEnv = qEnvironmentVariable("VELMORA_CORE_PATH");
  if (!fromEnv.isEmpty() && fileExists(fromEnv)) return fromEnv;

  const QString exe = coreExecutableName();
  const QString appDir = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
  const QString cwd = QDir::toNativeSeparators(QDir::currentPath());
  const QString platformDir = fromView(velmora::settings::kPlatform) + u'-' + fromView(velmora::settings::kArch);
  const QString candidates[] = {
      joinPath(appDir, {exe}),
      joinPath(appDir, {u"data"_s, exe}),
      joinPath(appDir, {u"core"_s, exe}),
      joinPath(cwd, {u"core"_s, u"bin"_s, platformDir, exe}),
  };
  for (const QString& candidate : candidates) {
    if (fileExists(candidate)) return candidate;
  }
  throw CoreError(u"未找到加速核心文件 "_s + exe + u"，请确认安装目录完整（已查找："_s + appDir + u"）"_s);
}

// Falls back when the platform names no data directory or it cannot be created; if the fallback
// fails too, the start fails.
QCoro::Task<QString> CoreLauncher::resolveCoreHome() {
  const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (!support.isEmpty()) {
    const QString home = joinPath(QDir::toNativeSeparators(support), {u"core"_s});
    if (makeOwnerDir(home)) co_return home;
  }
  const QString fallback = joinPath(QDir::toNativeSeparators(QDir::tempPath()), {u"velmora-core"_s});
  if (!makeOwnerDir(fallback)) throw PlatformError(u"cannot create directory %1"_s.arg(fallback));
  co_return fallback;
}

QCoro::Task<void> CoreLauncher::ensureStarted() {
  if (hasLiveDaemon()) co_return;
  const Liveness::Token alive = life_.token();
  if (startInFlight_) {
    // The launcher's end also ends the wait: the attempt will not finish then.
    SignalRace race(-1ms);
    race.on(this, &CoreLauncher::startAttemptFinished).on(this, &QObject::destroyed);
    co_await race;
    alive.check();
    // A waiter shares the failure of the attempt it waited for and does not start another.
    if (startError_) std::rethrow_exception(startError_);
    co_return;
  }
  startInFlight_ = true;
  startError_ = nullptr;
  // Held in a local, since members may not be written until the liveness check has passed.
  std::exception_ptr outcome;
  try {
    co_await launch();
  } catch (...) {
    outcome = std::current_exception();
  }
  alive.check();
  startInFlight_ = false;
  // Both fields are set before the signal, because a waiter resumed by it reads startError_ and
  // may call ensureStarted() again.
  startError_ = outcome;
  emit startAttemptFinished();
  // Uses the local: a new attempt begun during the signal would have reset startError_.
  if (outcome) std::rethrow_exception(outcome);
}

QCoro::Task<void> CoreLauncher::launch() {
  exitExpected_ = false;
  const Liveness::Token alive = life_.token();
  const QString exe = findCoreExecutable();
  const QString home = co_await resolveCoreHome();
  alive.check();

  auto* process = new QProcess(this);
  auto* attempt = new LaunchAttempt(process);
  process->setProgram(exe);
  process->setArguments({u"--listen"_s, u"127.0.0.1:0"_s, u"--home"_s, home, u"--parent-pid"_s,
                         QString::number(QCoreApplication::applicationPid()), u"--app-exe"_s,
                         QDir::toNativeSeparators(QCoreApplication::applicationFilePath())});
  process->setProcessChannelMode(QProcess::SeparateChannels);
  connect(process, &QProcess::readyReadStandardOutput, attempt,
          [process, attempt] { attempt->feedStdout(process->readAllStandardOutput()); });
  connect(process, &QProcess::readyReadStandardError, attempt,
          [process, attempt] { attempt->feedStderr(process->readAllStandardError()); });
  connect(process, &QProcess::finished, this,
          [this, process, attempt](int exitCode, QProcess::ExitStatus) { onProcessExit(process, attempt, exitCode); });

  process->start(QIODevice::ReadOnly);
  if (process->state() == QProcess::Starting) {
    SignalRace race(-1ms);
    race.on(process, &QProcess::started).on(process, &QProcess::errorOccurred).on(process, &QObject::destroyed);
    co_await race;
    alive.check();
  }
  if (process->state() == QProcess::NotRunning && !attempt->isCompleted()) {
    const QString error = process->errorString();
    process->deleteLater();
    throw PlatformError(error);
  }

  if (!attempt->isCompleted()) {
    // The attempt goes with the process, which goes with this launcher.
    SignalRace race(kBannerLimit);
    race.on(attempt, &LaunchAttempt::completed).on(attempt, &QObject::destroyed);
    const int got = co_await race;
    alive.check();
    if (got == SignalRace::kTimedOut) {
      process->kill();
      throw CoreError(u"启动加速核心超时，请检查杀毒软件是否拦截 "_s + coreExecutableName());
    }
  }
  if (attempt->failure()) throw CoreError(*attempt->failure());

  const QJsonObject banner = *attempt->banner();
  const std::optional<qint64> port = json::integer(banner, "port"_L1);
  const QString token = json::text(banner, "token"_L1);
  isAdmin_ = json::flag(banner, "isAdmin"_L1);
  autostartEnabled_ = json::flag(banner, "autostartEnabled"_L1);
  if (!port || *port <= 0 || *port > 65535 || token.isEmpty()) {
    process->kill();
    throw CoreError(u"加速核心握手返回异常："_s +
                    QString::fromUtf8(QJsonDocument(banner).toJson(QJsonDocument::Compact)));
  }
  process_ = process;
  port_ = static_cast<int>(*port);
  token_ = token;
}

// Reads what is left in both pipes before judging the exit, so a banner in the last bytes still
// counts and the failure text includes the final error lines.
void CoreLauncher::onProcessExit(QProcess* process, LaunchAttempt* attempt, int exitCode) {
  attempt->feedStdout(process->readAllStandardOutput());
  attempt->feedStderr(process->readAllStandardError());
  attempt->finishStreams();
  if (!attempt->isCompleted()) {
    attempt->fail(u"加速核心启动异常退出 (code=%1): "_s.arg(exitCode) + attempt->stderrText().trimmed());
  }
  // A process that died before its handshake, or was dropped by forget(), does not match and ends
  // without a signal. State is cleared before the signal so that a slot can start a new daemon.
  if (process == process_) {
    process_ = nullptr;
    port_.reset();
    token_.clear();
    emit daemonExited();
  }
  // Deferred, because this runs inside a signal of that same process.
  process->deleteLater();
}

// Only requests the end: process, port and token stay set until onProcessExit() runs.
// waitForExit() tells when it is over.
void CoreLauncher::terminate() {
  if (process_ && process_->state() != QProcess::NotRunning) process_->kill();
}

QCoro::Task<bool> CoreLauncher::waitForExit(std::chrono::milliseconds limit) {
  // A local guarded pointer, which turns null if the process is deleted during the wait; no member
  // is used afterwards.
  QPointer<QProcess> process = process_;
  if (!process || process->state() == QProcess::NotRunning) co_return true;
  SignalRace race(limit);
  race.on(process.data(), &QProcess::finished).on(process.data(), &QObject::destroyed);
  co_await race;
  // Judged by the state and not by who won the race, so an exit right at the limit still counts.
  co_return !process || process->state() == QProcess::NotRunning;
}

// The process remains a child, so the destructor still kills it, but its exit no longer emits
// daemonExited().
void CoreLauncher::forget() {
  process_ = nullptr;
  port_.reset();
  token_.clear();
}

}  // namespace velmora::app
