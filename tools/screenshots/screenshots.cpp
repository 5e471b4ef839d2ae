// velmora-screenshots OUTDIR [NODES]: runs the real window with the real UI bundle against
// the fake service and the real daemon, and saves every state of the sign-in, accelerate
// and nodes screens in both themes and in the wide, middle and narrow window sizes as PNG
// files. NODES (default 1000) is the size of the large subscription also pictured. The
// subscription's nodes are direct, so connecting and delay tests stay on this machine (a
// local endpoint answers the tests). Run it under a display (Xvfb). With
// VELMORA_SHOTS_THROUGH_TRAY set, each picture is taken after the window sat in the tray
// long enough to destroy its views and was shown again, and compared with the one before.
#include <cstdio>
#include <memory>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QJSEngine>
#include <QJsonArray>
#include <QJSValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QTcpServer>
#include <QTcpSocket>

#include "shell/app_window.h"
#include "shell/shell_app.h"
#include "tests/shell/shell_test_support.h"

using namespace velmora::shell;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Answers every request with 204 after a delay that depends on the port's connection
// count, so the pictures show green, amber and red delays.
class DelayEndpoint {
 public:
  DelayEndpoint() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        const int wait = (++count_ * 37) % 420;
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

// A subscription of `count` direct nodes behind the usual selector and automatic groups.
QString subscription(int count, const QString& testUrl) {
  static const QStringList regions = {u"香港"_s, u"日本"_s, u"美国"_s, u"新加坡"_s, u"台湾"_s, u"英国"_s};
  QString proxies, names;
  for (int i = 0; i < count; ++i) {
    const QString name =
        u"%1 %2"_s.arg(regions[i % regions.size()]).arg(i / regions.size() + 1, 2, 10, QLatin1Char('0'));
    proxies += u"  - {name: \"%1\", type: direct}\n"_s.arg(name);
    names += u", \"%1\""_s.arg(name);
  }
  return uR"(mixed-port: 7890
mode: rule
log-level: warning
dns:
  enable: true
  enhanced-mode: redir-host
  default-nameserver: [127.0.0.1:1053]
  nameserver: [127.0.0.1:1053]
proxies:
%1proxy-groups:
  - {name: "🚀 节点选择", type: select, proxies: ["♻️ 自动选择"%2]}
  - {name: "♻️ 自动选择", type: url-test, url: "%3", interval: 600, proxies: [%4]}
rules:
  - MATCH,🚀 节点选择
)"_s.arg(proxies, names, testUrl, names.mid(2));
}

// Pixels that differ by more than a few levels in a channel (-1 for another size).
int differingPixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return -1;
  constexpr int kLevels = 15;
  int count = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      count += std::abs(qRed(p) - qRed(q)) > kLevels || std::abs(qGreen(p) - qGreen(q)) > kLevels ||
               std::abs(qBlue(p) - qBlue(q)) > kLevels;
    }
  }
  return count;
}

class Session {
 public:
  Session(AppWindow& window, const QString& out, const QString& origin)
      : window_(window), out_(out), origin_(origin), root_(window.rootObject()) {
    controller_ = root_->property("controller").value<QObject*>();
    QQmlEngine::setObjectOwnership(controller_, QQmlEngine::CppOwnership);
    window.engine()->globalObject().setProperty(u"ctl"_s, window.engine()->newQObject(controller_));
  }
  QObject* controller() const { return controller_; }
  int failures = 0;

  // Each picture after a stay in the tray that destroyed the views and built them again
  // (VELMORA_SHOTS_THROUGH_TRAY), compared with the picture just before the hide: beyond
  // a running animation's shading, nothing may differ.
  bool throughTray = false;

  bool save(const QString& name) {
    QTest::qWait(700);  // animations, image loads and notices settle
    QImage before;
    if (throughTray) {
      before = window_.grabWindow();
      window_.hideToTray();
      if (!test::waitUntil([&] { return root_->property("dormant").toBool(); }, 5s)) {
        std::fprintf(stderr, "%s: the views did not go while hidden\n", qPrintable(name));
        ++failures;
      }
      window_.showWindow();
      QTest::qWait(700);
    }
    const QImage image = window_.grabWindow();
    if (throughTray) {
      const int differing = differingPixels(before, image);
      std::printf("%s after the tray: %d pixels differ\n", qPrintable(name), differing);
      if (differing > image.width() * image.height() / 1000) {
        ++failures;
        before.save(QDir(out_).filePath(name + u"-before-tray.png"_s));
      }
    }
    const QString path = QDir(out_).filePath(name + u".png"_s);
    const bool ok = !image.isNull() && image.save(path);
    std::printf("%s %s (%dx%d)\n", ok ? "saved" : "FAILED", qPrintable(path), image.width(), image.height());
    failures += !ok;
    return ok;
  }
  // Runs a controller operation from script and waits for its outcome; false on failure.
  bool run(const QString& call, std::chrono::milliseconds limit = 30s) {
    QJSEngine* js = window_.engine();
    js->globalObject().setProperty(u"__done"_s, QJSValue(false));
    js->globalObject().setProperty(u"__error"_s, QJSValue(QString()));
    const QJSValue r = js->evaluate(
        u"ctl."_s + call + u".then(function() { __done = true }, function(e) { __error = e; __done = true })"_s);
    if (r.isError()) {
      std::fprintf(stderr, "%s: %s\n", qPrintable(call), qPrintable(r.toString()));
      return false;
    }
    test::waitUntil([&] { return js->globalObject().property(u"__done"_s).toBool(); }, limit);
    const QString error = js->globalObject().property(u"__error"_s).toString();
    if (!error.isEmpty()) std::fprintf(stderr, "%s failed: %s\n", qPrintable(call), qPrintable(error));
    return error.isEmpty() && js->globalObject().property(u"__done"_s).toBool();
  }
  void fake(const QString& path, const QJsonObject& body) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(origin_ + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
    QNetworkReply* reply = nam.post(req, QJsonDocument(body).toJson());
    test::waitUntil([&] { return reply->isFinished(); });
    reply->deleteLater();
  }
  void section(int index) {
    root_->setProperty("tabIndex", index);
    QTest::qWait(200);
  }
  void size(int w, int h) {
    window_.resize(w, h);
    QTest::qWait(250);
  }
  QObject* find(const QString& name) const { return root_->findChild<QObject*>(name); }
  void invoke(const QString& name, const char* method) {
    if (QObject* o = find(name)) QMetaObject::invokeMethod(o, method);
  }
  void closePopups() {
    for (QObject* popup : root_->findChildren<QObject*>()) {
      if (popup->inherits("QQuickPopup")) QMetaObject::invokeMethod(popup, "close");
    }
    QTest::qWait(250);
  }
  bool dark() const { return controller_->property("darkMode").toBool(); }
  void theme(bool dark) {
    if (this->dark() != dark) run(u"toggleDarkMode()"_s);
  }
  int status() const { return controller_->property("status").toInt(); }

 private:
  AppWindow& window_;
  QString out_;
  QString origin_;
  QQuickItem* root_;
  QObject* controller_;
};

struct Layout {
  const char* name;
  int width;
  int height;
};
// Wide: side bar and the accelerate console; middle: side bar with the narrow accelerate
// layout (its own width is below 820) and the picker as a dialog; narrow: bottom bar.
constexpr Layout kLayouts[] = {{"wide", 1100, 720}, {"middle", 1000, 720}, {"narrow", 700, 760}};
constexpr int kConnected = 2;

}  // namespace

int main(int argc, char** argv) {
  test::IsolatedHome home;
  QQuickStyle::setStyle(u"Basic"_s);
  QApplication app(argc, argv);
  DelayEndpoint endpoint;
  qputenv("VELMORA_DELAY_TEST_URL", endpoint.url().toUtf8());
  test::FakeService service;
  chooseUiFont();
  if (argc < 2 || !service.ok()) {
    std::fprintf(stderr, "usage: velmora-screenshots OUTDIR [NODES] (the fake service must start)\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const int large = argc > 2 ? std::max(1, atoi(argv[2])) : 1000;
  QDir().mkpath(out);

  AppWindow::Options options;
  options.dataDir = QStringLiteral(VELMORA_APP_DATA_DIR);
  options.withTray = false;
  options.icon = AppWindow::brandIcon();
  const bool throughTray = qEnvironmentVariableIsSet("VELMORA_SHOTS_THROUGH_TRAY");
  if (throughTray) options.dormantAfterMs = 100;
  AppWindow window(options);
  if (!window.createScene()) {
    std::fprintf(stderr, "%s\n", qPrintable(window.errorText()));
    return 1;
  }
  // The narrow layout lies below the window's minimum width; lift it for the pictures.
  window.setMinimumSize(QSize(320, 480));
  window.resize(1100, 720);
  window.showWhenRendered();
  Session s(window, out, service.origin());
  s.throughTray = throughTray;
  if (!test::waitUntil([&] { return s.controller()->property("initialized").toBool(); }, 20s)) {
    std::fprintf(stderr, "controller did not initialise\n");
    return 1;
  }
  QTest::qWait(300);
  s.closePopups();

  // Sign-in: each mode, and registration at the default size and at the minimum size.
  for (bool dark : {true, false}) {
    s.theme(dark);
    const QString t = dark ? u"dark"_s : u"light"_s;
    // Looked up each time: a picture taken through the tray rebuilds the screen.
    const auto signIn = [&] { return s.find(u"signInScreen"_s); };
    s.size(1100, 720);
    s.save(u"signin-"_s + t);
    if (signIn()) signIn()->setProperty("mode", 1);
    s.save(u"register-"_s + t);
    s.size(820, 580);
    s.save(u"register-min-"_s + t);
    if (signIn()) signIn()->setProperty("mode", 0);
    s.save(u"signin-min-"_s + t);
  }
  s.theme(true);

  s.fake(u"/__fake/state"_s, {{"subscriptionBody", subscription(3, endpoint.url())}});
  if (!s.run(u"login(\"demo@velmora.test\", \"demo-pass-123\")"_s)) return 1;
  test::waitUntil([&] { return s.controller()->property("nodes").value<QObject*>()->property("count").toInt() > 0; });
  QTest::qWait(4500);  // the welcome notice fades

  auto everyLayout = [&](const QString& state, const std::function<void()>& before = {}) {
    for (bool dark : {true, false}) {
      s.theme(dark);
      for (const Layout& l : kLayouts) {
        s.size(l.width, l.height);
        if (before) before();
        s.save(state + u"-"_s + QString::fromLatin1(l.name) + (dark ? u"-dark"_s : u"-light"_s));
        s.closePopups();
      }
    }
    s.theme(true);
  };

  // Accelerate, signed in and not connected; the picker; the add-site dialog.
  s.section(0);
  everyLayout(u"accelerate-idle"_s);
  everyLayout(u"picker-idle"_s, [&] { s.invoke(u"nodePicker"_s, "open"); });
  everyLayout(u"add-site"_s, [&] { s.invoke(u"addSiteDialog"_s, "open"); });
  s.run(u"addCustomSite(\"Discord\", \"discord.com\")"_s);
  s.run(u"addCustomSite(\"pixiv\", \"www.pixiv.net\")"_s);
  // Nodes, three of them, not connected.
  s.section(1);
  everyLayout(u"nodes-idle"_s);

  // Connected: the button's time, the delays, the picker with its results.
  if (!s.run(u"connect()"_s) || s.status() != kConnected) {
    std::fprintf(stderr, "could not connect\n");
    return 1;
  }
  test::waitUntil([&] { return !s.controller()->property("testingAll").toBool(); }, 20s);
  s.section(0);
  everyLayout(u"accelerate-connected"_s);
  everyLayout(u"picker-connected"_s, [&] { s.invoke(u"nodePicker"_s, "open"); });
  s.section(1);
  everyLayout(u"nodes-connected"_s);
  // The connections page over live tunnels through the mixed port, with a routing test.
  {
    QTcpServer hold;
    hold.listen(QHostAddress::LocalHost);
    QList<QTcpSocket*> held;
    QObject::connect(&hold, &QTcpServer::newConnection, [&] {
      while (QTcpSocket* c = hold.nextPendingConnection()) {
        held.append(c);
        QObject::connect(c, &QTcpSocket::readyRead, c, [c] { c->readAll(); });
      }
    });
    const int mixed = s.controller()->property("effectiveMixedPort").toInt();
    std::vector<std::unique_ptr<QTcpSocket>> tunnels;
    for (int i = 0; i < 14; ++i) {
      auto t = std::make_unique<QTcpSocket>();
      t->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(mixed));
      if (!t->waitForConnected(2000)) continue;
      const QByteArray target = "127.0.0.1:" + QByteArray::number(hold.serverPort());
      t->write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
      tunnels.push_back(std::move(t));
    }
    QTest::qWait(300);
    for (std::size_t i = 0; i < tunnels.size(); ++i)
      tunnels[i]->write(QByteArray(static_cast<int>(4096 * (i + 1)), 'x'));
    s.find(u"connectionsPage"_s)->setProperty("active", true);
    QTest::qWait(1200);
    everyLayout(u"connections"_s);
    if (QObject* host = s.find(u"explainHost"_s)) host->setProperty("text", u"www.example.com"_s);
    s.invoke(u"connectionsPageItem"_s, "runExplain");
    QTest::qWait(800);
    everyLayout(u"connections-explained"_s);
    s.find(u"connectionsPage"_s)->setProperty("active", false);
    tunnels.clear();
    qDeleteAll(held);
  }
  // Check-in and its result.
  s.section(0);
  s.size(1100, 720);
  {
    QObject* dialog = s.find(u"checkInResult"_s);
    QJSEngine* js = window.engine();
    js->globalObject().setProperty(u"__dialog"_s, js->newQObject(dialog));
    js->evaluate(u"ctl.checkIn().then(function(r) { __dialog.result = r; __dialog.open() })"_s);
    QTest::qWait(1500);
    s.save(u"checkin-result-wide-dark"_s);
    s.closePopups();
    s.theme(false);
    s.save(u"accelerate-checked-in-wide-light"_s);
    s.theme(true);
  }
  s.run(u"disconnect()"_s);

  // The large subscription, connected, after a full delay test.
  s.fake(u"/__fake/state"_s, {{"subscriptionBody", subscription(large, endpoint.url())}});
  if (!s.run(u"syncSubscription()"_s) || !s.run(u"connect()"_s)) return 1;
  test::waitUntil([&] { return !s.controller()->property("testingAll").toBool(); }, 60s);
  s.section(1);
  everyLayout(u"nodes-large"_s, [&] {
    if (QObject* grid = s.find(u"nodeGrid"_s)) grid->setProperty("contentY", 1800);
  });
  s.section(0);
  everyLayout(u"picker-large"_s, [&] { s.invoke(u"nodePicker"_s, "open"); });
  s.run(u"disconnect()"_s);

  // An account without nodes.
  s.run(u"logout()"_s);
  s.fake(u"/__fake/reset"_s, {});
  s.fake(
      u"/__fake/faults"_s,
      {{"faults",
        QJsonArray{QJsonObject{
            {"path", "/api/v1/client/subscribe"}, {"status", 502}, {"body", "down"}, {"contentType", "text/plain"}}}}});
  s.run(u"login(\"demo@velmora.test\", \"demo-pass-123\")"_s);
  QTest::qWait(4500);
  s.section(1);
  everyLayout(u"nodes-empty"_s);
  return s.failures == 0 ? 0 : 1;
}
