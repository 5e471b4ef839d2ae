// velmora-nodes-bench [NODES]: how the nodes section holds up with a large subscription,
// in the real window with the real UI bundle, the real daemon and the fake service. Run
// under a display (xvfb-run -a); the figures are for the backend printed first.
//
// 1. Frame cost while scrolling the section with NODES (default 1000) nodes, and while a
//    full delay test of them updates the cards, against the same scroll of a plain list
//    of rectangles in a bare window (the baseline, same run). A frame's cost is the time
//    from the scroll step to the frame being presented, with update requests served at
//    once. Goal: 99th percentile under 16 ms.
// 2. CPU of the shell over 10 s, connected and idle with the window shown, on the nodes
//    section and on the accelerate section (whose button breathes and shows the time),
//    measured in a child run with the default render loop, on the platform's OpenGL
//    (llvmpipe under Xvfb) and on the software backend. Goal: under 1 % of one core.
// 3. Resident memory of the shell with NODES nodes against 3 nodes, both connected and
//    scrolled through. Goal: under 10 MiB more.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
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

// The delay tests' target: a 204 after 0 to 400 ms, so results arrive spread out.
class DelayEndpoint {
 public:
  DelayEndpoint() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        const int wait = (++count_ * 37) % 400;
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, wait] {
          s->readAll();
          QTimer::singleShot(wait, s, [s] {
            s->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            s->disconnectFromHost();
          });
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString url() const { return u"http://127.0.0.1:%1/generate_204"_s.arg(server_.serverPort()); }

 private:
  QTcpServer server_;
  int count_ = 0;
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

struct Stats {
  double p50 = 0, p99 = 0, max = 0;
  int frames = 0;
};

Stats stats(std::vector<double> ms) {
  Stats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.frames = static_cast<int>(ms.size());
  s.p50 = ms[ms.size() / 2];
  s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  s.max = ms.back();
  return s;
}

// Scrolls `flickable` down and up again, one step per frame, and times each frame from the
// step to its presentation.
std::vector<double> scrollFrames(QQuickWindow* window, QObject* flickable, int frames, double step) {
  std::vector<double> costs;
  QElapsedTimer clock;
  int left = frames;
  double direction = 1;
  auto next = [&] {
    const double range = flickable->property("contentHeight").toDouble() - flickable->property("height").toDouble();
    double y = flickable->property("contentY").toDouble() + direction * step;
    if (y > range || y < 0) {
      direction = -direction;
      y = std::clamp(y, 0.0, std::max(0.0, range));
    }
    clock.start();
    flickable->setProperty("contentY", y);
    window->update();
  };
  const auto connection = QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [&] {
        if (!clock.isValid()) return;
        costs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        clock.invalidate();
        if (--left > 0) QTimer::singleShot(0, window, next);
      },
      Qt::DirectConnection);
  next();
  test::waitUntil([&] { return left <= 0; }, seconds(120));
  QObject::disconnect(connection);
  return costs;
}

void print(const char* what, const Stats& s, const Stats* baseline = nullptr) {
  std::printf("%-44s %5d frames  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms", what, s.frames, s.p50, s.p99, s.max);
  if (baseline && baseline->p99 > 0) std::printf("  (p99 %.2fx the baseline)", s.p99 / baseline->p99);
  std::printf("\n");
}

qint64 residentKiB() {
  QFile f(u"/proc/self/status"_s);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
  }
  return -1;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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
  void section(int i) { root_->setProperty("tabIndex", i); }

 private:
  AppWindow& window_;
  QString origin_;
  QQuickItem* root_;
  QObject* controller_;
};

// The window signed in and connected with `nodes` nodes, for the child runs.
std::unique_ptr<AppWindow> connectedWindow(const QString& origin, int nodes, std::unique_ptr<Client>* client) {
  AppWindow::Options options;
  options.dataDir = QStringLiteral(VELMORA_APP_DATA_DIR);
  options.withTray = false;
  auto window = std::make_unique<AppWindow>(options);
  if (!window->createScene()) {
    std::fprintf(stderr, "%s\n", qPrintable(window->errorText()));
    return nullptr;
  }
  window->resize(1100, 720);
  window->showWhenRendered();
  *client = std::make_unique<Client>(*window, origin);
  Client& c = **client;
  c.subscription(nodes);
  if (!test::waitUntil([&] { return c.controller()->property("initialized").toBool(); }, seconds(30)) ||
      !c.run(u"login(\"demo@velmora.test\", \"demo-pass-123\")"_s) || !c.run(u"connect()"_s)) {
    std::fprintf(stderr, "could not sign in and connect\n");
    return nullptr;
  }
  if (!QTest::qWaitForWindowExposed(window.get())) return nullptr;
  test::waitUntil([&] { return !c.controller()->property("testingAll").toBool(); }, seconds(30));
  return window;
}

double idleCpu() {
  const double before = cpuSeconds();
  QElapsedTimer idle;
  idle.start();
  QTest::qWait(10000);
  return (cpuSeconds() - before) / (double(idle.elapsed()) / 1000.0) * 100.0;
}

// Child mode: idle CPU of the connected window on the nodes and the accelerate section.
int idleCpuChild(const QString& origin) {
  std::unique_ptr<Client> client;
  auto window = connectedWindow(origin, 3, &client);
  if (!window) return 1;
  client->section(1);
  QTest::qWait(1500);
  const double nodes = idleCpu();
  client->section(0);
  QTest::qWait(1500);
  const double accelerate = idleCpu();
  std::printf("idle-cpu %.3f %.3f\n", nodes, accelerate);
  std::fflush(stdout);
  client->run(u"quit()"_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && qstrcmp(argv[1], "--idle-cpu") == 0) {
    test::IsolatedHome home;
    QQuickStyle::setStyle(u"Basic"_s);
    QApplication app(argc, argv);
    chooseUiFont();
    return idleCpuChild(QString::fromLocal8Bit(argv[2]));
  }
  // Update requests are served at once, so a frame's cost is not padded by the platform's
  // idle wait; one thread renders, so the cost is all on the clock we read.
  qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
  qputenv("QSG_RENDER_LOOP", "basic");
  test::IsolatedHome home;
  QQuickStyle::setStyle(u"Basic"_s);
  QApplication app(argc, argv);
  const int large = argc > 1 ? std::clamp(atoi(argv[1]), 4, 20000) : 1000;
  constexpr int kFrames = 600;
  DelayEndpoint endpoint;
  qputenv("VELMORA_DELAY_TEST_URL", endpoint.url().toUtf8());
  test::FakeService service;
  if (!service.ok()) {
    std::fprintf(stderr, "the fake service did not start\n");
    return 1;
  }
  chooseUiFont();

  // Baseline: a bare window scrolling a list of plain rectangles of the cards' size.
  Stats baseline;
  {
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1100, 720);
    view.setSource(QUrl(
        u"data:text/plain;charset=utf-8,import QtQuick\nListView { model: %1; reuseItems: true; "
        "delegate: Rectangle { width: ListView.view.width; height: 94; color: (index & 1) ? '#131A27' : '#1A2334' } }"_s
            .arg(large)));
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) return 1;
    QTest::qWait(300);
    QObject* list = view.rootObject();
    if (!list) {
      std::fprintf(stderr, "baseline scene did not load\n");
      return 1;
    }
    scrollFrames(&view, list, 60, 37);  // warm-up
    baseline = stats(scrollFrames(&view, list, kFrames, 37));
  }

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
  Client c(window, service.origin());
  c.subscription(3);
  if (!test::waitUntil([&] { return c.controller()->property("initialized").toBool(); }, seconds(30)) ||
      !c.run(u"login(\"demo@velmora.test\", \"demo-pass-123\")"_s) || !c.run(u"connect()"_s)) {
    std::fprintf(stderr, "could not sign in and connect\n");
    return 1;
  }
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  const char* backend = window.rendererInterface()->graphicsApi() == QSGRendererInterface::Software
                            ? "software"
                            : "OpenGL (llvmpipe under Xvfb)";
  std::printf("scene graph backend: %s; render loop: basic\n", backend);

  c.section(1);
  test::waitUntil([&] { return !c.controller()->property("testingAll").toBool(); }, seconds(30));
  QTest::qWait(1500);
  scrollFrames(&window, c.grid(), 30, 41);
  QTest::qWait(500);

  const qint64 smallRss = residentKiB();

  // The large subscription: connected, every card scrolled past once.
  c.run(u"disconnect()"_s);
  c.subscription(large);
  if (!c.run(u"syncSubscription()"_s)) return 1;
  const qint64 offlineRss = residentKiB();
  if (!c.run(u"connect()"_s)) return 1;
  const qint64 startedRss = residentKiB();
  test::waitUntil([&] { return c.nodes() >= large; }, seconds(30));
  test::waitUntil([&] { return !c.controller()->property("testingAll").toBool(); }, seconds(60));
  QTest::qWait(1000);
  const qint64 connectedRss = residentKiB();
  scrollFrames(&window, c.grid(), 60, 41);  // warm-up
  const Stats scrolling = stats(scrollFrames(&window, c.grid(), kFrames, 41));

  // Scrolling while a full delay test brings its results in.
  std::vector<double> testing;
  c.run(u"refreshProxies()"_s);
  QJSEngine* js = window.engine();
  QElapsedTimer testClock;
  testClock.start();
  js->evaluate(u"ctl.testAllDelays()"_s);
  test::waitUntil([&] { return c.controller()->property("testingAll").toBool(); }, seconds(5));
  while (c.controller()->property("testingAll").toBool() && testing.size() < 20000) {
    const std::vector<double> batch = scrollFrames(&window, c.grid(), 30, 41);
    testing.insert(testing.end(), batch.begin(), batch.end());
  }
  const Stats underTest = stats(testing);
  const qint64 testMs = testClock.elapsed();
  QTest::qWait(1000);
  const qint64 largeRss = residentKiB();
  std::printf(
      "resident memory on the way: offline list %.1f MiB, connected %.1f MiB, tested %.1f MiB, "
      "scrolled and tested again %.1f MiB\n",
      offlineRss / 1024.0, startedRss / 1024.0, connectedRss / 1024.0, largeRss / 1024.0);

  std::printf("\nframe cost while scrolling, %d nodes:\n", large);
  print("baseline: bare window, plain rectangles", baseline);
  print("nodes section", scrolling, &baseline);
  print("nodes section during a full delay test", underTest, &baseline);
  std::printf("goal: p99 under 16 ms; the full delay test of %d nodes took %.1f s\n\n", large, testMs / 1000.0);
  // Idle CPU in child runs with the default render loop and update timing.
  for (const char* quickBackend : {"", "software"}) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(u"QT_QPA_UPDATE_IDLE_TIME"_s);
    env.remove(u"QSG_RENDER_LOOP"_s);
    if (*quickBackend) env.insert(u"QT_QUICK_BACKEND"_s, QString::fromLatin1(quickBackend));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {u"--idle-cpu"_s, service.origin()});
    test::waitUntil([&] { return child.state() == QProcess::NotRunning; }, seconds(120));
    double nodesCpu = -1, accelerateCpu = -1;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
      if (line.startsWith("idle-cpu ")) {
        const QList<QByteArray> f = line.split(' ');
        nodesCpu = f.value(1).toDouble();
        accelerateCpu = f.value(2).toDouble();
      }
    }
    std::printf(
        "shell CPU, connected and idle for 10 s, window shown (%s): nodes section %.2f %%, accelerate section "
        "%.2f %% of one core (goal < 1 %%)\n",
        *quickBackend ? "software backend" : "OpenGL, llvmpipe", nodesCpu, accelerateCpu);
  }
  std::printf("shell resident memory: %.1f MiB with 3 nodes, %.1f MiB with %d nodes: %+.1f MiB (goal < 10 MiB more)\n",
              smallRss / 1024.0, largeRss / 1024.0, large, (largeRss - smallRss) / 1024.0);
  c.run(u"quit()"_s);
  return 0;
}
