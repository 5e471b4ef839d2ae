// velmora-ui-bench [HIDDEN_SECONDS [software [NODES]]]: what the desktop client costs in memory while a user
// has it open and while it sits in the tray. Each figure comes from a child run of the real
// window (the shell's AppWindow with the real UI bundle; no tray icon, as Xvfb has no tray
// host), signed in against the fake service and connected through the real daemon, once
// with the software scene graph and once with the platform's OpenGL (llvmpipe under Xvfb):
//   (a) shown, on the nodes section scrolled down, with 3 and with 1,000 nodes;
//   (b) hidden in the tray for HIDDEN_SECONDS (default 60), connected, sampled every 5 s,
//       with the slope of the anonymous memory over the samples;
//   (c) shown again: the time from the request to the first presented frame, and whether
//       the section and the grid's scroll position came back.
// Memory is the proportional set size (PSS) of the shell and of its daemon; the baseline
// is a bare Qt Quick window with one rectangle, measured in the same run and backend.
// The views are destroyed after 10 s hidden and built again on show.
// Goals (software backend): shown < 80 MiB shell; hidden < 25 MiB shell, < 15 MiB daemon;
// slope < 1 MiB/h; shown again within 300 ms. Run under a display: xvfb-run -a.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJSEngine>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QTcpServer>
#include <QTcpSocket>

#include "shell/app_window.h"
#include "shell/shell_app.h"
#include "tests/shell/shell_test_support.h"

using namespace velmora::shell;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono;

namespace {

// The delay tests' target, on loopback: an immediate 204.
class DelayEndpoint {
 public:
  DelayEndpoint() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
          s->readAll();
          s->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          s->disconnectFromHost();
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString url() const { return u"http://127.0.0.1:%1/generate_204"_s.arg(server_.serverPort()); }

 private:
  QTcpServer server_;
};

QString subscription(int count) {
  static const QStringList regions = {u"香港"_s, u"日本"_s, u"美国"_s, u"新加坡"_s, u"台湾"_s};
  QString proxies, names;
  for (int i = 0; i < count; ++i) {
    const QString name = u"%1 %2"_s.arg(regions[i % regions.size()]).arg(i + 1, 4, 10, QLatin1Char('0'));
    proxies += u"  - {name: \"%1\", type: direct}\n"_s.arg(name);
    names += u", \"%1\""_s.arg(name);
  }
  return uR"(mixed-port: 7890
mode: rule
log-level: warning
dns: {enable: true, enhanced-mode: redir-host, default-nameserver: [127.0.0.1:1053], nameserver: [127.0.0.1:1053]}
proxies:
%1proxy-groups:
  - {name: "🚀 节点选择", type: select, proxies: [%2]}
rules:
  - MATCH,🚀 节点选择
)"_s.arg(proxies, names.mid(2));
}

// A field of a process's memory rollup in KiB ("Pss:", "Anonymous:"); -1 when it is gone.
qint64 rollupKiB(qint64 pid, const char* field) {
  QFile f(u"/proc/%1/smaps_rollup"_s.arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
  }
  return -1;
}
qint64 pssKiB(qint64 pid) { return rollupKiB(pid, "Pss:"); }

// PSS by mapping: anonymous memory, the heap, stacks and each mapped file (by name).
void printBreakdown(const char* who, qint64 pid, int top) {
  QFile f(u"/proc/%1/smaps"_s.arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return;
  std::map<QString, qint64> byName;
  QString current;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    const char c = line.at(0);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      const QList<QByteArray> fields = line.simplified().split(' ');
      current = fields.size() > 5 ? QString::fromUtf8(fields.mid(5).join(' ')) : u"[anon]"_s;
      if (current.startsWith(u'/')) current = current.mid(current.lastIndexOf(u'/') + 1);
      if (current.startsWith(u"[stack:"_s)) current = u"[stack]"_s;
    } else if (line.startsWith("Pss:")) {
      byName[current] += line.mid(4).trimmed().split(' ').first().toLongLong();
    }
  }
  std::vector<std::pair<qint64, QString>> sorted;
  qint64 total = 0;
  for (const auto& [name, kib] : byName) {
    sorted.emplace_back(kib, name);
    total += kib;
  }
  std::sort(sorted.rbegin(), sorted.rend());
  int threads = 0;
  QFile status(u"/proc/%1/status"_s.arg(pid));
  if (status.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("Threads:")) threads = line.mid(8).trimmed().toInt();
    }
  }
  std::printf("  %s PSS %.1f MiB, %d threads, by mapping:", who, total / 1024.0, threads);
  for (int i = 0; i < top && i < int(sorted.size()); ++i) {
    std::printf("%s %s %.1f", i % 4 == 0 ? "\n   " : ",", qPrintable(sorted[i].second), sorted[i].first / 1024.0);
  }
  std::printf("\n");
}

void printMalloc(const char* when) {
  const struct mallinfo2 m = mallinfo2();
  std::printf("  shell malloc %s: in use %.1f MiB, free in arenas %.1f MiB, mmapped %.1f MiB\n", when,
              double(m.uordblks) / 1048576.0, double(m.fordblks) / 1048576.0, double(m.hblkhd) / 1048576.0);
}

class Client {
 public:
  Client(AppWindow& window, QString origin) : window_(window), origin_(std::move(origin)) {
    root_ = window.rootObject();
    controller_ = root_->property("controller").value<QObject*>();
    QQmlEngine::setObjectOwnership(controller_, QQmlEngine::CppOwnership);
    window.engine()->globalObject().setProperty(u"ctl"_s, window.engine()->newQObject(controller_));
  }
  bool run(const QString& call, seconds limit = seconds(60)) {
    QJSEngine* js = window_.engine();
    js->globalObject().setProperty(u"__done"_s, QJSValue(false));
    js->globalObject().setProperty(u"__error"_s, QJSValue(QString()));
    js->evaluate(u"ctl."_s + call +
                 u".then(function() { __done = true }, function(e) { __error = e; __done = true })"_s);
    test::waitUntil([&] { return js->globalObject().property(u"__done"_s).toBool(); }, limit);
    const QString error = js->globalObject().property(u"__error"_s).toString();
    if (!error.isEmpty()) std::fprintf(stderr, "%s failed: %s\n", qPrintable(call), qPrintable(error));
    return error.isEmpty() && js->globalObject().property(u"__done"_s).toBool();
  }
  void subscription(int count) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(origin_ + u"/__fake/state"_s));
    req.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
    QNetworkReply* r = nam.post(
        req, QJsonDocument(QJsonObject{{"subscriptionBody", ::subscription(count)}, {"release", QJsonValue::Null}})
                 .toJson());
    test::waitUntil([r] { return r->isFinished(); });
    r->deleteLater();
  }
  QObject* grid() const { return root_->findChild<QObject*>(u"nodeGrid"_s); }
  QObject* controller() const { return controller_; }
  int nodes() const { return controller_->property("nodes").value<QObject*>()->property("count").toInt(); }
  QQuickItem* root() const { return root_; }

 private:
  AppWindow& window_;
  QString origin_;
  QQuickItem* root_;
  QObject* controller_;
};

// Child mode: one run of the window; prints "shown", "hidden" and "again" lines.
int childRun(const QString& origin, int nodes, int hiddenSeconds) {
  AppWindow::Options options;
  options.dataDir = QStringLiteral(VELMORA_APP_DATA_DIR);
  options.withTray = false;
  AppWindow window(options);
  if (!window.createScene()) {
    std::fprintf(stderr, "%s\n", qPrintable(window.errorText()));
    return 1;
  }
  window.resize(1100, 720);
  window.showWhenRendered();
  Client c(window, origin);
  c.subscription(nodes);
  if (!test::waitUntil([&] { return c.controller()->property("initialized").toBool(); }, seconds(30)) ||
      !c.run(u"login(\"demo@velmora.test\", \"demo-pass-123\")"_s) || !c.run(u"connect()"_s) ||
      !test::waitUntil([&] { return c.nodes() >= nodes; }, seconds(30))) {
    std::fprintf(stderr, "could not sign in and connect\n");
    return 1;
  }
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  test::waitUntil([&] { return !c.controller()->property("testingAll").toBool(); }, seconds(30));
  const bool software = window.rendererInterface()->graphicsApi() == QSGRendererInterface::Software;

  // The nodes section, scrolled down a little: both must be there after a hide and show.
  c.root()->setProperty("tabIndex", 1);
  QTest::qWait(500);
  QObject* grid = c.grid();
  const double range = grid->property("contentHeight").toDouble() - grid->property("height").toDouble();
  const double scrolled = std::max(0.0, std::min(range, 900.0));
  grid->setProperty("contentY", scrolled);
  QTest::qWait(3000);

  const qint64 self = ::getpid();
  const QList<qint64> daemons = test::daemonsOf(self);
  const qint64 daemon = daemons.value(0, -1);
  std::printf("shown %lld %lld %d\n", pssKiB(self), pssKiB(daemon), software ? 1 : 0);
  std::fflush(stdout);
  if (qEnvironmentVariableIsSet("VELMORA_BENCH_BREAKDOWN")) {
    printBreakdown("shell shown", self, 16);
    printBreakdown("daemon connected", daemon, 8);
    printMalloc("shown");
  }

  window.hideToTray();
  QElapsedTimer hidden;
  hidden.start();
  for (int s = 0; s <= hiddenSeconds; s += 5) {
    test::waitUntil([&] { return hidden.elapsed() >= s * 1000; }, seconds(hiddenSeconds + 10));
    std::printf("hidden %d %lld %lld %lld %lld\n", s, pssKiB(self), pssKiB(daemon), rollupKiB(self, "Anonymous:"),
                rollupKiB(daemon, "Anonymous:"));
    std::fflush(stdout);
  }
  if (qEnvironmentVariableIsSet("VELMORA_BENCH_BREAKDOWN")) {
    printBreakdown("shell hidden", self, 16);
    printBreakdown("daemon hidden", daemon, 8);
    printMalloc("hidden");
  }
  // Under a heap profiler: what is still allocated now shows as "leaked".
  if (qEnvironmentVariableIsSet("VELMORA_BENCH_EXIT_HIDDEN")) ::_exit(0);

  bool framed = false;
  QElapsedTimer again;
  const auto connection = QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window, [&] { framed = true; }, Qt::DirectConnection);
  again.start();
  window.showWindow();
  test::waitUntil([&] { return framed; }, seconds(10));
  const qint64 ms = framed ? again.elapsed() : -1;
  QObject::disconnect(connection);
  QTest::qWait(300);
  // The views were built again while hidden: the same section and scroll position, on a
  // new grid.
  grid = c.grid();
  const bool kept = c.root()->property("tabIndex").toInt() == 1 && grid &&
                    qAbs(grid->property("contentY").toDouble() - scrolled) < 1.0;
  std::printf("again %lld %d %lld %lld\n", ms, kept ? 1 : 0, pssKiB(self), pssKiB(daemon));
  std::fflush(stdout);
  c.run(u"quit()"_s);
  return 0;
}

// Child mode: the bare window, for the baseline.
int bareRun() {
  QQuickView view;
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(1100, 720);
  view.setSource(QUrl(u"data:text/plain;charset=utf-8,import QtQuick\nRectangle { color: '#131A27' }"_s));
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) return 1;
  QTest::qWait(2000);
  std::printf("bare %lld\n", pssKiB(::getpid()));
  std::fflush(stdout);
  return 0;
}

struct Sample {
  int second = 0;
  qint64 shellPss = -1, daemonPss = -1, shellAnon = -1, daemonAnon = -1;
};

struct Run {
  qint64 shownShell = -1, shownDaemon = -1;
  std::vector<Sample> hidden;
  qint64 againMs = -1, againShell = -1;
  bool kept = false;
  qint64 bare = -1;
};

Run runChild(const QStringList& args, const char* backend) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (*backend) {
    env.insert(u"QT_QUICK_BACKEND"_s, QString::fromLatin1(backend));
  } else {
    env.remove(u"QT_QUICK_BACKEND"_s);
  }
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  // VELMORA_BENCH_WRAPPER runs the window's child under a profiler ("heaptrack -o FILE").
  const QStringList wrapper = qEnvironmentVariable("VELMORA_BENCH_WRAPPER").split(u' ', Qt::SkipEmptyParts);
  if (!wrapper.isEmpty() && args.value(0) == u"--child"_s) {
    child.start(wrapper.first(), wrapper.mid(1) + QStringList{QCoreApplication::applicationFilePath()} + args);
  } else {
    child.start(QCoreApplication::applicationFilePath(), args);
  }
  Run run;
  while (child.state() != QProcess::NotRunning || child.canReadLine()) {
    if (!child.canReadLine() && !child.waitForReadyRead(1000)) {
      if (child.state() == QProcess::NotRunning) break;
      continue;
    }
    const QByteArray line = child.readLine();
    const QList<QByteArray> f = line.trimmed().split(' ');
    if (f[0] == "shown" && f.size() >= 3) {
      run.shownShell = f[1].toLongLong();
      run.shownDaemon = f[2].toLongLong();
    } else if (f[0] == "hidden" && f.size() >= 6) {
      run.hidden.push_back({f[1].toInt(), f[2].toLongLong(), f[3].toLongLong(), f[4].toLongLong(), f[5].toLongLong()});
    } else if (f[0] == "again" && f.size() >= 5) {
      run.againMs = f[1].toLongLong();
      run.kept = f[2] == "1";
      run.againShell = f[3].toLongLong();
    } else if (f[0] == "bare" && f.size() >= 2) {
      run.bare = f[1].toLongLong();
    } else {
      std::fputs(line.constData(), stdout);
    }
  }
  child.waitForFinished(30000);
  return run;
}

// Least-squares slope of the anonymous memory after the first sample (the release is done
// by then), MiB/h. Anonymous memory is what a leak grows; PSS also moves with the pages
// of shared libraries that other processes map or unmap meanwhile.
double slopeMiBPerHour(const std::vector<Sample>& samples, bool daemon) {
  std::vector<std::pair<double, double>> pts;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    pts.emplace_back(samples[i].second, double(daemon ? samples[i].daemonAnon : samples[i].shellAnon) / 1024.0);
  }
  if (pts.size() < 2) return 0;
  double mx = 0, my = 0;
  for (auto [x, y] : pts) mx += x, my += y;
  mx /= double(pts.size());
  my /= double(pts.size());
  double num = 0, den = 0;
  for (auto [x, y] : pts) num += (x - mx) * (y - my), den += (x - mx) * (x - mx);
  return den > 0 ? num / den * 3600.0 : 0;
}

double mib(qint64 kib) { return kib / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && qstrcmp(argv[1], "--child") == 0) {
    test::IsolatedHome home;
    QQuickStyle::setStyle(u"Basic"_s);
    prepareGraphics();
    QApplication app(argc, argv);
    chooseUiFont();
    return childRun(QString::fromLocal8Bit(argv[2]), atoi(argv[3]), atoi(argv[4]));
  }
  if (argc > 1 && qstrcmp(argv[1], "--bare") == 0) {
    prepareGraphics();
    QGuiApplication app(argc, argv);
    return bareRun();
  }
  QCoreApplication app(argc, argv);
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "velmora-ui-bench needs a display: run it under xvfb-run -a\n");
    return 2;
  }
  const int hiddenSeconds = argc > 1 ? std::clamp(atoi(argv[1]), 10, 3600) : 60;
  DelayEndpoint endpoint;
  qputenv("VELMORA_DELAY_TEST_URL", endpoint.url().toUtf8());
  // A daemon of another build (or one under a profiler) when the caller names it.
  if (!qEnvironmentVariableIsSet("VELMORA_CORE_PATH")) qputenv("VELMORA_CORE_PATH", VELMORA_CORE_BIN);
  test::FakeService service;
  if (!service.ok()) {
    std::fprintf(stderr, "the fake service did not start\n");
    return 1;
  }
  bool met = true;
  const bool softwareOnly = argc > 2 && qstrcmp(argv[2], "software") == 0;
  // One node count only (the hour-long run): the third argument.
  const int onlyNodes = argc > 3 ? atoi(argv[3]) : 0;
  for (const char* backend : {"software", ""}) {
    if (softwareOnly && !*backend) continue;
    const bool goals = *backend != 0;
    const char* name = goals ? "software" : "OpenGL (llvmpipe)";
    const Run bare = runChild({u"--bare"_s}, backend);
    std::printf("\n== scene graph backend: %s; bare Qt Quick window PSS %.1f MiB\n", name, mib(bare.bare));
    for (int nodes : {3, 1000}) {
      if (onlyNodes > 0 && nodes != onlyNodes) continue;
      const QStringList args{u"--child"_s, service.origin(), QString::number(nodes), QString::number(hiddenSeconds)};
      const auto finished = [](const Run& run) {
        return run.shownShell >= 0 && !run.hidden.empty() && run.againMs >= 0;
      };
      Run r = runChild(args, backend);
      // On a loaded machine the first sign-in now and then misses its time limit: once more.
      if (!finished(r)) {
        std::printf("%d nodes: the run did not finish, once more\n", nodes);
        r = runChild(args, backend);
      }
      if (!finished(r)) {
        std::printf("%d nodes: the run did not finish\n", nodes);
        met = false;
        continue;
      }
      const Sample& last = r.hidden.back();
      const double shellSlope = slopeMiBPerHour(r.hidden, false), daemonSlope = slopeMiBPerHour(r.hidden, true);
      std::printf("%4d nodes  (a) shown: shell %.1f MiB (%.2fx bare), daemon %.1f MiB\n", nodes, mib(r.shownShell),
                  bare.bare > 0 ? double(r.shownShell) / double(bare.bare) : 0.0, mib(r.shownDaemon));
      std::printf(
          "            (b) hidden %d s: shell %.1f MiB (%.2fx bare), daemon %.1f MiB; anonymous memory slope "
          "shell %+.1f, daemon %+.1f MiB/h\n",
          last.second, mib(last.shellPss), bare.bare > 0 ? double(last.shellPss) / double(bare.bare) : 0.0,
          mib(last.daemonPss), shellSlope, daemonSlope);
      std::printf("            samples (s: shell PSS/anonymous, daemon PSS/anonymous MiB):");
      for (const Sample& x : r.hidden) {
        std::printf(" %d: %.1f/%.1f %.1f/%.1f", x.second, mib(x.shellPss), mib(x.shellAnon), mib(x.daemonPss),
                    mib(x.daemonAnon));
      }
      std::printf(
          "\n            (c) shown again: first frame after %lld ms, section and scroll position %s; shell "
          "%.1f MiB\n",
          r.againMs, r.kept ? "kept" : "LOST", mib(r.againShell));
      if (goals) {
        met = met && r.kept && r.shownShell < 80 * 1024 && last.shellPss < 25 * 1024 && last.daemonPss < 15 * 1024 &&
              r.againMs <= 300 && shellSlope < 1 && daemonSlope < 1;
      } else {
        met = met && r.kept;
      }
    }
  }
  std::printf(
      "\ngoals (software backend: shown < 80 MiB shell; hidden < 25 MiB shell, < 15 MiB daemon; shown again "
      "<= 300 ms; slope < 1 MiB/h, from %d s of samples): %s\n",
      hiddenSeconds, met ? "met" : "NOT met");
  return met ? 0 : 1;
}
