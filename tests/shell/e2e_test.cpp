// The whole client as a user meets it, in the real window under Xvfb: the real UI bundle,
// the real daemon and the fake service. Sign in, connect with the button, watch the time
// and the speeds move while curl downloads through the mixed port, switch mode and see the
// engine route by it, pick another node in the picker, disconnect.
#include <QApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QQuickItem>
#include <QQuickStyle>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include "shell/app_window.h"
#include "shell/shell_app.h"
#include "tests/shell/shell_test_support.h"

using namespace velmora::shell;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono;

namespace {

// HTTP on 127.0.0.1 and 127.0.0.2: "/slow" sends 6 MiB at 1.5 MiB/s, anything else a 204
// (the delay tests' target).
class LocalWeb {
 public:
  LocalWeb() : chunk_(48 * 1024, 'x') {
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
      auto* server = new QTcpServer;
      servers_.emplace_back(server);
      if (!server->listen(QHostAddress(QString::fromLatin1(address)), port_)) return;
      port_ = server->serverPort();
      QObject::connect(server, &QTcpServer::newConnection, [this, server] {
        while (QTcpSocket* s = server->nextPendingConnection()) serve(s);
      });
    }
  }
  quint16 port() const { return port_; }
  QString url(const char* host, const char* path) const {
    return u"http://%1:%2%3"_s.arg(QLatin1String(host)).arg(port_).arg(QLatin1String(path));
  }

 private:
  void serve(QTcpSocket* s) {
    QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
      const QByteArray request = s->readAll();
      if (!request.startsWith("GET /slow")) {
        s->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        s->disconnectFromHost();
        return;
      }
      constexpr int kChunks = 128;  // 6 MiB, one chunk every 32 ms
      s->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: ") + QByteArray::number(kChunks * chunk_.size()) +
               "\r\n\r\n");
      auto* timer = new QTimer(s);
      auto* sent = new int(0);
      QObject::connect(timer, &QTimer::destroyed, [sent] { delete sent; });
      QObject::connect(timer, &QTimer::timeout, s, [this, s, timer, sent] {
        if (s->bytesToWrite() > 4 * chunk_.size()) return;
        s->write(chunk_);
        if (++*sent == kChunks) timer->stop();
      });
      timer->start(32);
    });
  }

  std::vector<std::unique_ptr<QTcpServer>> servers_;
  QByteArray chunk_;
  quint16 port_ = 0;
};

QString subscription() {
  return uR"(mixed-port: 7890
mode: rule
log-level: warning
dns:
  enable: true
  enhanced-mode: redir-host
  default-nameserver: [127.0.0.1:1053]
  nameserver: [127.0.0.1:1053]
proxies:
  - {name: "香港 01", type: direct}
  - {name: "日本 01", type: direct}
proxy-groups:
  - {name: "🚀 节点选择", type: select, proxies: ["香港 01", "日本 01"]}
rules:
  - IP-CIDR,127.0.0.2/32,REJECT,no-resolve
  - MATCH,🚀 节点选择
)"_s;
}

}  // namespace

class EndToEndTest : public QObject {
  Q_OBJECT

  std::unique_ptr<AppWindow> window_;
  QQuickItem* root_ = nullptr;
  QObject* controller_ = nullptr;

  // The visible item of that name in the scene, popups included (they live under the
  // window's overlay); repeated and delegate items are found in the visual tree.
  static QQuickItem* visibleIn(QQuickItem* under, const QString& name) {
    for (QQuickItem* child : under->childItems()) {
      if (!child->isVisible()) continue;
      if (child->objectName() == name && child->width() > 0) return child;
      if (QQuickItem* found = visibleIn(child, name)) return found;
    }
    return nullptr;
  }
  QQuickItem* item(const QString& name) {
    QQuickItem* found = nullptr;
    test::waitUntil([&] { return (found = visibleIn(window_->contentItem(), name)) != nullptr; }, seconds(5));
    return found;
  }
  QString text(const QString& name) {
    QQuickItem* i = item(name);
    return i ? i->property("text").toString() : QString();
  }
  void click(const QString& name) {
    QQuickItem* i = item(name);
    QVERIFY2(i, qPrintable(name));
    const QPointF centre = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, centre.toPoint());
  }
  // Focuses the field with a click and types into it.
  void type(const QString& name, const QString& value) {
    click(name);
    for (QChar c : value) QTest::keyClick(window_.get(), c.toLatin1());
    QCOMPARE(text(name), value);
  }
  int status() const { return controller_->property("status").toInt(); }
  // Status code of a GET through the mixed port (0: refused or failed).
  int fetch(const QString& url) {
    QNetworkAccessManager nam;
    const int port = controller_->property("effectiveMixedPort").toInt();
    nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, static_cast<quint16>(port)));
    QNetworkRequest req{QUrl(url)};
    req.setTransferTimeout(5000);
    QNetworkReply* reply = nam.get(req);
    test::waitUntil([reply] { return reply->isFinished(); }, seconds(8));
    const int code = reply->error() == QNetworkReply::NoError
                         ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                         : 0;
    reply->deleteLater();
    return code;
  }

 public slots:
  void onNotice(const QString& text, bool error, int) { notices_ << (error ? u"! "_s : QString()) + text; }

 private:
  QStringList notices_;

 private slots:
  void userFlow() {
#ifndef VELMORA_CORE_BIN
    QSKIP("velmora-core is not part of this build");
#else
    if (!QFileInfo::exists(QStringLiteral(VELMORA_CORE_BIN))) QSKIP("velmora-core has not been built");
    test::IsolatedHome home;
    LocalWeb web;
    QVERIFY(web.port() > 0);
    qputenv("VELMORA_DELAY_TEST_URL", web.url("127.0.0.1", "/generate_204").toUtf8());
    test::FakeService service;
    QVERIFY(service.ok());
    // No release on offer: the start-up update prompt stays away.
    {
      QNetworkAccessManager nam;
      QNetworkRequest req(QUrl(service.origin() + u"/__fake/state"_s));
      req.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
      QNetworkReply* r = nam.post(
          req,
          QJsonDocument(QJsonObject{{"subscriptionBody", subscription()}, {"release", QJsonValue::Null}}).toJson());
      QVERIFY(test::waitUntil([r] { return r->isFinished(); }));
      r->deleteLater();
    }
    AppWindow::Options options;
    options.dataDir = QStringLiteral(VELMORA_APP_DATA_DIR);
    options.withTray = false;
    options.icon = AppWindow::brandIcon();
    options.dormantAfterMs = 300;
    window_ = std::make_unique<AppWindow>(options);
    QVERIFY2(window_->createScene(), qPrintable(window_->errorText()));
    window_->resize(1100, 720);
    window_->showWhenRendered();
    root_ = window_->rootObject();
    controller_ = root_->property("controller").value<QObject*>();
    QVERIFY(controller_);
    QObject::connect(controller_, SIGNAL(notice(QString, bool, int)), this, SLOT(onNotice(QString, bool, int)));
    QVERIFY(test::waitUntil([&] { return controller_->property("initialized").toBool(); }, seconds(30)));
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    // No window manager under Xvfb: the window takes the keyboard by asking.
    window_->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));

    // Sign in through the form.
    type(u"emailField"_s, u"demo@velmora.test"_s);
    type(u"passwordField"_s, u"demo-pass-123"_s);
    click(u"submitButton"_s);
    QVERIFY(test::waitUntil([&] { return controller_->property("isLoggedIn").toBool(); }, seconds(15)));
    // The frame replaces the form (on a busy machine that takes a moment).
    QVERIFY2(test::waitUntil([&] { return text(u"connectTitle"_s) == u"一键加速"_s; }, seconds(15)),
             qPrintable(text(u"connectTitle"_s)));

    // A mixed port of the system's choosing: other test processes probe 17890 and up at the
    // same time, and the closed port must not be theirs when this test checks it.
    {
      QTcpServer probe;
      QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
      const int port = probe.serverPort();
      probe.close();
      QVERIFY(QMetaObject::invokeMethod(controller_, "setMixedPort", Q_ARG(int, port)));
      QVERIFY(test::waitUntil([&] { return controller_->property("mixedPort").toInt() == port; }, seconds(5)));
    }

    // Connect with the button; the elapsed time runs.
    click(u"connectButtonWide"_s);
    QVERIFY(test::waitUntil([&] { return text(u"connectTitle"_s) == u"加速保护中"_s; }, seconds(30)));
    QCOMPARE(status(), 2);
    const QString first = text(u"connectSubtitle"_s);
    QVERIFY2(first.startsWith(u"00:00:"_s), qPrintable(first));
    QVERIFY(test::waitUntil([&] { return text(u"connectSubtitle"_s) != first; }, seconds(3)));

    // curl downloads through the mixed port: the speed and the session total move.
    QProcess curl;
    curl.start(u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"-w"_s, u"%{http_code}"_s, u"-x"_s,
                           u"http://127.0.0.1:%1"_s.arg(controller_->property("effectiveMixedPort").toInt()),
                           web.url("127.0.0.1", "/slow")});
    QVERIFY(curl.waitForStarted(5000));
    QVERIFY2(test::waitUntil(
                 [&] { return text(u"downValue"_s).contains(u"MB/s"_s) || text(u"downValue"_s).contains(u"KB/s"_s); },
                 seconds(6)),
             qPrintable(text(u"downValue"_s)));
    QVERIFY(test::waitUntil([&] { return curl.state() == QProcess::NotRunning; }, seconds(15)));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("200"));
    QVERIFY2(text(u"downTotal"_s).contains(u"MB"_s), qPrintable(text(u"downTotal"_s)));
    QVERIFY(test::waitUntil([&] { return text(u"downValue"_s) == u"0 B/s"_s; }, seconds(4)));

    // Rule mode sends 127.0.0.2 to REJECT; global mode takes everything to the node.
    QCOMPARE(fetch(web.url("127.0.0.2", "/")), 0);
    click(u"mode_global"_s);
    QVERIFY(test::waitUntil([&] { return controller_->property("proxyMode").toString() == u"global"_s; }));
    QVERIFY(test::waitUntil([&] { return fetch(web.url("127.0.0.2", "/")) == 204; }, seconds(5)));
    click(u"mode_rule"_s);
    QVERIFY(test::waitUntil([&] { return fetch(web.url("127.0.0.2", "/")) == 0; }, seconds(5)));

    // Another node from the picker: the daemon's group follows it.
    click(u"lineCardWide"_s);
    QVERIFY(item(u"pickerRow0"_s));
    QString row;
    for (int i = 0; i < 4 && row.isEmpty(); ++i) {
      QQuickItem* r = visibleIn(window_->contentItem(), u"pickerRow%1"_s.arg(i));
      if (r && r->property("name").toString() == u"日本 01"_s) row = r->objectName();
    }
    QVERIFY2(!row.isEmpty(), "no picker row for 日本 01");
    click(row);
    QVERIFY(
        test::waitUntil([&] { return controller_->property("selectedNow").toString() == u"日本 01"_s; }, seconds(5)));
    QVERIFY2(
        test::waitUntil([&] { return !root_->findChild<QObject*>(u"nodePicker"_s)->property("visible").toBool(); }),
        qPrintable(notices_.join(u" | "_s)));
    QVERIFY2(test::waitUntil([&] { return text(u"lineLabel"_s) == u"日本 01"_s; }), qPrintable(text(u"lineLabel"_s)));

    // Disconnect with the button.
    click(u"connectButtonWide"_s);
    QVERIFY(test::waitUntil([&] { return status() == 0 && text(u"connectSubtitle"_s) == u"点击立即畅游全球"_s; },
                            seconds(10)));
    QCOMPARE(text(u"connectTitle"_s), u"一键加速"_s);
    QCOMPARE(text(u"connectSubtitle"_s), u"点击立即畅游全球"_s);
    QCOMPARE(fetch(web.url("127.0.0.1", "/")), 0);  // the mixed port is closed

    // Hidden in the tray long enough, the window lets its views go; shown again, they come
    // back as the user left them: the section, its scroll position, the open dialog and
    // the text typed into it, a page opened in another section with its field, and the
    // same picture.
    root_->setProperty("tabIndex", 1);
    click(u"connectionsButton"_s);
    type(u"explainHost"_s, u"example.org"_s);
    root_->setProperty("tabIndex", 3);
    QQuickItem* scroller = item(u"accountScroller"_s);
    QVERIFY(scroller);
    const double range = scroller->property("contentHeight").toDouble() - scroller->height();
    QVERIFY2(range > 40, qPrintable(QString::number(range)));
    const double scrolled = std::min(range, 160.0);
    scroller->setProperty("contentY", scrolled);
    click(u"portRow"_s);
    QVERIFY(item(u"portField"_s));
    QTest::keyClick(window_.get(), Qt::Key_A, Qt::ControlModifier);
    for (char c : std::string("23456")) QTest::keyClick(window_.get(), c);
    QCOMPARE(text(u"portField"_s), u"23456"_s);
    QTest::qWait(400);  // the dialog's opening has settled
    const QImage before = window_->grabWindow();

    window_->close();
    QVERIFY(!window_->isVisible());
    QVERIFY(test::waitUntil([&] { return root_->property("dormant").toBool(); }, seconds(5)));
    QVERIFY(!root_->findChild<QObject*>(u"accountScroller"_s));
    QSignalSpy frames(window_.get(), &QQuickWindow::frameSwapped);
    window_->showWindow();
    QVERIFY(!root_->property("dormant").toBool());
    QVERIFY(frames.wait(5000));
    QTest::qWait(400);
    QCOMPARE(root_->property("tabIndex").toInt(), 3);
    scroller = item(u"accountScroller"_s);
    QVERIFY(scroller);
    QCOMPARE(scroller->property("contentY").toDouble(), scrolled);
    QVERIFY(root_->findChild<QObject*>(u"portDialog"_s)->property("opened").toBool());
    QCOMPARE(text(u"portField"_s), u"23456"_s);
    QVERIFY(item(u"portField"_s)->hasActiveFocus());
    auto* page = root_->findChild<QObject*>(u"connectionsPage"_s);
    QVERIFY(page && page->property("active").toBool());
    QCOMPARE(root_->findChild<QObject*>(u"explainHost"_s)->property("text").toString(), u"example.org"_s);
    const QImage after = window_->grabWindow();
    QCOMPARE(after.size(), before.size());
    // A rebuilt glyph cache shades some edge pixels of the glyphs differently (a few hundred
    // here, one in a thousand at most); a lost dialog, section or scroll position changes
    // tens of thousands, the caret's blink a few dozen.
    int differing = 0;
    for (int y = 0; y < after.height(); ++y) {
      for (int x = 0; x < after.width(); ++x) differing += after.pixel(x, y) != before.pixel(x, y);
    }
    QVERIFY2(differing < after.width() * after.height() / 1000, qPrintable(QString::number(differing)));
    QTest::keyClick(window_.get(), Qt::Key_Escape);

    QSignalSpy finished(window_.get(), &AppWindow::finished);
    window_->requestQuit();
    QVERIFY(finished.wait(5000));
#endif
  }
};

int main(int argc, char** argv) {
  QQuickStyle::setStyle(u"Basic"_s);
  QApplication app(argc, argv);
  chooseUiFont();
  EndToEndTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "e2e_test.moc"
