// velmora-shell-bench: time from process start to the first rendered frame of the real
// shell (sign-in screen, fresh home), against a bare Qt Quick window started the same way
// as the baseline; then the shell's resident memory idle on the main frame (signed in
// against the fake service, the daemon running). Run under a display: xvfb-run -a.
// Goals: first frame under 1 s, resident memory under 80 MiB.
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace Qt::Literals::StringLiterals;

namespace {

// Being odd, it gives the median a true middle value: index 7 / 2 = 3, the fourth smallest.
constexpr int kRuns = 7;

// Child mode: the smallest Qt Quick window, reporting its first frame like the shell does.
int baselineWindow(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickView view;
  view.setColor(QColor(0x0B0F17));
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setGeometry(80, 60, 1100, 720);
  // Connected before show() so the first swap can't be missed. With a threaded render loop the
  // signal comes from the render thread, and the app context then queues the lambda to the main
  // thread. The single shot keeps later frames from printing again.
  QObject::connect(
      &view, &QQuickWindow::frameSwapped, &app,
      [] {
        std::fputs("first-frame\n", stdout);
        // Stdout is a pipe here and so fully buffered; without the flush the line would stay in
        // this process and the parent would run into its time limit.
        std::fflush(stdout);
      },
      Qt::SingleShotConnection);
  view.setSource(QUrl(u"data:text/plain,import QtQuick; Rectangle { color: \"#131A27\" }"_s));
  if (view.status() != QQuickView::Ready) {
    // data: URLs are not loadable everywhere; an empty scene still renders a frame.
    view.setSource(QUrl());
  }
  view.show();
  return app.exec();
}

struct Child {
  QProcess process;
  explicit Child(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    process.setProgram(program);
    process.setArguments(args);
    process.setProcessEnvironment(env);
    // Runs in the forked child before exec, and the setting survives the exec: if the bench dies
    // without running destructors, the kernel kills the child too.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  }
  // Blocks until the process is gone, up to 5 s after the polite request and 2 s more after the
  // kill, so one measurement's process doesn't overlap the next.
  ~Child() {
    if (process.state() != QProcess::NotRunning) {
      process.terminate();
      if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
      }
    }
  }
};

// Milliseconds from spawn to the "first-frame" line, or -1.
qint64 timeToFirstFrame(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                        Child** keep = nullptr) {
  auto* child = new Child(program, args, env);
  QElapsedTimer clock;
  // Started before the spawn, so fork, exec and library loading count towards the figure.
  clock.start();
  child->process.start();
  qint64 result = -1;
  if (child->process.waitForStarted(5000)) {
    while (clock.elapsed() < 20000 && child->process.state() == QProcess::Running) {
      // Lines already buffered are taken first, since waitForReadyRead waits for new data. It
      // returns as soon as output arrives, so the 100 ms only sets how often the loop conditions
      // are checked, not the resolution of the result.
      if (child->process.canReadLine() || child->process.waitForReadyRead(100)) {
        if (child->process.readLine().startsWith("first-frame")) {
          result = clock.elapsed();
          break;
        }
      }
    }
  }
  // With `keep` the caller owns the child and must delete it, even when the result is -1;
  // otherwise the process ends here.
  if (keep) {
    *keep = child;
  } else {
    delete child;
  }
  return result;
}

// Takes a copy, so sorting leaves the caller's list in run order. A failed run counts as -1 and
// sorts first: of seven runs, four must fail before the median itself is -1.
qint64 median(QList<qint64> v) {
  std::sort(v.begin(), v.end());
  return v.isEmpty() ? -1 : v[v.size() / 2];
}

qint64 residentKiB(qint64 pid) {
  QFile status(u"/proc/%1/status"_s.arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    // "VmRSS:   51200 kB" loses its six-character label, is trimmed and split, and gives 51200.
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

QString signInToken(const QString& origin) {
  QNetworkAccessManager nam;
  QNetworkRequest request(QUrl(origin + u"/api/v1/passport/auth/login"_s));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply = nam.post(request, R"({"email":"demo@velmora.test","password":"demo-pass-123"})");
  QElapsedTimer t;
  t.start();
  while (!reply->isFinished() && t.elapsed() < 10000) QTest::qWait(10);
  // A timeout, an error reply or a missing key falls through the chain as empty values, so failure
  // shows up as an empty token.
  const QString token =
      QJsonDocument::fromJson(reply->readAll()).object().value("data").toObject().value("auth_data").toString();
  reply->deleteLater();
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QCoreApplication below: the child mode creates its own QGuiApplication,
  // and a process can have only one application object.
  if (argc > 1 && qstrcmp(argv[1], "--baseline-window") == 0) return baselineWindow(argc, argv);
  QCoreApplication app(argc, argv);
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "velmora-shell-bench needs a display: run it under xvfb-run -a\n");
    return 2;
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
  env.insert(u"VELMORA_REPORT_FIRST_FRAME"_s, u"1"_s);
  env.insert(u"VELMORA_CORE_PATH"_s, QStringLiteral(VELMORA_CORE_BIN));

  Child service(QStringLiteral(VELMORA_FAKE_SERVICE_BIN), {}, env);
  service.process.start();
  service.process.waitForReadyRead(10000);
  const QString origin = QJsonDocument::fromJson(service.process.readLine()).object().value("origin").toString();
  // Also covers a service that never started, stayed silent for 10 s or printed something other
  // than JSON.
  if (origin.isEmpty()) {
    std::fprintf(stderr, "the fake service did not start\n");
    return 1;
  }
  env.insert(u"VELMORA_SERVICE_ORIGIN"_s, origin);

  QList<qint64> shell, baseline;
  for (int i = 0; i < kRuns; ++i) {
    // Outlives both runs of this round and is then removed, so no state carries over to the next
    // round.
    QTemporaryDir home;
    QProcessEnvironment runEnv = env;
    runEnv.insert(u"XDG_DATA_HOME"_s, home.path());
    runEnv.insert(u"XDG_CONFIG_HOME"_s, home.path());
    runEnv.insert(u"VELMORA_INSTANCE_KEY"_s, u"velmora-bench-%1"_s.arg(i));
    // Baseline and shell alternate, so a slow spell of the machine weighs on both medians.
    baseline << timeToFirstFrame(QCoreApplication::applicationFilePath(), {u"--baseline-window"_s}, runEnv);
    shell << timeToFirstFrame(QStringLiteral(VELMORA_SHELL_BIN), {}, runEnv);
  }
  const qint64 shellMs = median(shell), baseMs = median(baseline);
  std::printf(
      "first frame, median of %d: shell %lld ms, bare Qt Quick window %lld ms, ratio %.2f (goal: shell under 1000 "
      "ms)\n",
      kRuns, static_cast<long long>(shellMs), static_cast<long long>(baseMs),
      baseMs > 0 ? double(shellMs) / double(baseMs) : 0.0);

  // Memory: signed in (a stored token), idle on the main frame with the daemon running.
  QTemporaryDir home;
  // Opening the file for writing creates the file but not its directory.
  QDir(home.path()).mkpath(u"Velmora"_s);
  QFile prefs(home.filePath(u"Velmora/prefs.json"_s));
  const QString token = signInToken(origin);
  if (token.isEmpty() || !prefs.open(QIODevice::WriteOnly)) {
    std::fprintf(stderr, "cannot prepare a signed-in home\n");
    return 1;
  }
  prefs.write(QJsonDocument(QJsonObject{{"vm_token", token}}).toJson());
  // Flushes the buffered token to disk before the shell is started on this home.
  prefs.close();
  QProcessEnvironment runEnv = env;
  runEnv.insert(u"XDG_DATA_HOME"_s, home.path());
  runEnv.insert(u"XDG_CONFIG_HOME"_s, home.path());
  runEnv.insert(u"VELMORA_INSTANCE_KEY"_s, u"velmora-bench-memory"_s);
  Child* idle = nullptr;
  Child* bare = nullptr;
  const qint64 ms = timeToFirstFrame(QStringLiteral(VELMORA_SHELL_BIN), {}, runEnv, &idle);
  timeToFirstFrame(QCoreApplication::applicationFilePath(), {u"--baseline-window"_s}, runEnv, &bare);
  // Waits in the event loop, which also keeps draining the children's output pipes.
  QTest::qWait(5000);  // init, account refresh, the frame settles
  // A child that has already exited has process id 0, for which there is no /proc entry, so the
  // figure becomes -1.
  const qint64 rss = residentKiB(idle->process.processId());
  const qint64 bareRss = residentKiB(bare->process.processId());
  std::printf(
      "resident memory idle on the main frame: shell %.1f MiB, bare Qt Quick window %.1f MiB, ratio %.2f "
      "(goal: shell under 80 MiB; first frame of this run %lld ms)\n",
      rss / 1024.0, bareRss / 1024.0, bareRss > 0 ? double(rss) / double(bareRss) : 0.0, static_cast<long long>(ms));
  // Both processes end before `home` is removed and before the service, declared earlier, is
  // stopped.
  delete idle;
  delete bare;
  // The status says whether the figures were obtained, not whether the goals were met: a 1500 ms
  // first frame still returns 0.
  return (shellMs > 0 && rss > 0) ? 0 : 1;
}
