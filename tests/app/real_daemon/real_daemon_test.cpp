// AppController through the whole client flow with the real velmora-core, started by the
// real launcher, and the fake service. The subscription's nodes are direct (and one dead
// socks node), every address is on the loopback, and the system-proxy switch writes a
// registry file in a temporary directory.
#include <csignal>

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

#include "app/core/app_controller.h"
#include "app/core/network_repair.h"
#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/sysproxy.h"
#include "tests/app/core/test_support.h"
#include "velmora/settings.h"

using namespace velmora::app;
using namespace velmora::app::test;
using namespace std::chrono_literals;
using Status = AppController::Status;

namespace {

const QString kEmail = QStringLiteral("demo@velmora.test");
const QString kPassword = QStringLiteral("demo-pass-123");
const QString kPrimary = QStringLiteral("🚀 节点选择");
const QString kAuto = QStringLiteral("♻️ 自动选择");
const QStringList kDirectNodes = {QStringLiteral("香港 01"), QStringLiteral("日本 01"), QStringLiteral("美国 01")};
const QString kDeadNode = QStringLiteral("台湾 01");
constexpr qsizetype kPayloadSize = 256 * 1024;

// The web behind the engine: a payload on 127.0.0.1 and 127.0.0.2 (the rules reject the
// second), and the 204 endpoint of the delay tests and the url-test group.
class LocalWeb {
 public:
  LocalWeb() : payload_(kPayloadSize, 'v') {
    server_.route("/payload", [this] {
      ++payloadHits;
      return QHttpServerResponse("application/octet-stream", payload_);
    });
    server_.route("/generate_204", [this] {
      ++probeHits;
      return QHttpServerResponse(QHttpServerResponse::StatusCode::NoContent);
    });
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
      auto* tcp = new QTcpServer(&server_);
      if (!tcp->listen(QHostAddress(QString::fromLatin1(address)), port_)) return;
      port_ = tcp->serverPort();
      server_.bind(tcp);
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }
  quint16 port() const { return port_; }
  QString url(const QString& host, const QString& path) const {
    return QStringLiteral("http://%1:%2%3").arg(host).arg(port_).arg(path);
  }

  int payloadHits = 0;
  int probeHits = 0;

 private:
  QHttpServer server_;
  QByteArray payload_;
  quint16 port_ = 0;
  bool ok_ = false;
};

// An HTTP server that sends one endless body at a fixed rate: 64 KiB every 32 ms, 2 MiB/s.
class SteadySource {
 public:
  static constexpr qint64 kChunk = 64 * 1024;
  static constexpr int kPeriodMs = 32;
  static constexpr double kRate = double(kChunk) * 1000.0 / kPeriodMs;

  SteadySource() : chunk_(kChunk, 's') {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          if (s->property("answered").toBool()) return;
          s->readAll();
          s->setProperty("answered", true);
          s->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000000\r\n\r\n");
          auto* timer = new QTimer(s);
          timer->setTimerType(Qt::PreciseTimer);
          QObject::connect(timer, &QTimer::timeout, s, [this, s] {
            // Keeps to the rate: a socket that cannot take more is not given more.
            if (s->bytesToWrite() < 4 * kChunk) s->write(chunk_);
          });
          timer->start(kPeriodMs);
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
  QByteArray chunk_;
};

// A socks "server" that hangs up on every connection: a node whose delay test must fail.
class DeadEnd {
 public:
  DeadEnd() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        s->abort();
        s->deleteLater();
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
};

// Shaped like the service's documents: a primary selector whose members are listed in
// another order than the proxies, an automatic group, an ad block group, rules, and DNS
// kept on the loopback so nothing is ever asked of a public resolver.
QString subscriptionYaml(const LocalWeb& web, quint16 deadPort) {
  return QStringLiteral(R"(mixed-port: 7890
allow-lan: false
mode: rule
log-level: info
dns:
  enable: true
  ipv6: false
  enhanced-mode: redir-host
  default-nameserver: [127.0.0.1:1053]
  nameserver: [127.0.0.1:1053]
proxies:
  - {name: "香港 01", type: direct}
  - {name: "日本 01", type: direct}
  - {name: "美国 01", type: direct}
  - {name: "台湾 01", type: socks5, server: 127.0.0.1, port: %2}
proxy-groups:
  - name: "🚀 节点选择"
    type: select
    proxies: ["♻️ 自动选择", "美国 01", "日本 01", "香港 01", "台湾 01", DIRECT]
  - name: "♻️ 自动选择"
    type: url-test
    url: "%1"
    interval: 300
    tolerance: 50
    proxies: ["香港 01", "日本 01", "美国 01"]
  - name: "🛑 广告拦截"
    type: select
    proxies: [REJECT, DIRECT]
rules:
  - DOMAIN-SUFFIX,ads.test,🛑 广告拦截
  - IP-CIDR,127.0.0.2/32,🛑 广告拦截,no-resolve
  - IP-CIDR,127.0.0.0/8,🚀 节点选择,no-resolve
  - MATCH,🚀 节点选择
)")
      .arg(web.url(QStringLiteral("127.0.0.1"), QStringLiteral("/generate_204")))
      .arg(deadPort);
}

// The Internet Settings values the system-proxy switch touches, read with the daemon's own
// file registry code.
struct InternetSettings {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  bool operator==(const InternetSettings&) const = default;
};

namespace sys = velmora::core::sys;

InternetSettings readInternetSettings(const QString& dir) {
  InternetSettings out;
  auto key = sys::fileRegistry(dir.toStdString())->openKey(sys::kInternetSettingsKey, sys::KeyAccess::Query);
  if (!key) return out;
  if (auto v = (*key)->getDword("ProxyEnable")) out.enable = *v;
  if (auto v = (*key)->getString("ProxyServer")) out.server = *v;
  if (auto v = (*key)->getString("ProxyOverride")) out.bypass = *v;
  return out;
}

const InternetSettings kUsersOwn{1u, std::string("10.0.0.8:3128"), std::string("intranet.example")};

void writeInternetSettings(const QString& dir, const InternetSettings& s) {
  auto key = sys::fileRegistry(dir.toStdString())->createKey(sys::kInternetSettingsKey, sys::KeyAccess::QueryAndSet);
  QVERIFY(key.has_value());
  QVERIFY((*key)->setDword("ProxyEnable", *s.enable).has_value());
  QVERIFY((*key)->setString("ProxyServer", *s.server).has_value());
  QVERIFY((*key)->setString("ProxyOverride", *s.bypass).has_value());
}

// One GET through the engine's mixed port as an HTTP proxy: the status and the body size,
// or status 0 when the exchange failed.
std::pair<int, qsizetype> getThroughProxy(int mixedPort, const QString& url) {
  QNetworkAccessManager nam;
  nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), static_cast<quint16>(mixedPort)));
  QNetworkRequest req{QUrl(url)};
  req.setTransferTimeout(8000);
  QNetworkReply* reply = nam.get(req);
  waitUntil([reply] { return reply->isFinished(); }, 10s);
  const int status = reply->isFinished() && reply->error() == QNetworkReply::NoError
                         ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                         : 0;
  const qsizetype size = reply->readAll().size();
  reply->abort();
  reply->deleteLater();
  return {status, size};
}

bool portAccepts(int port) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  return s.waitForConnected(2000);
}

bool processEnded(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0; }

// One controller with its own home, preferences and registry.
struct Rig {
  QTemporaryDir dir;
  std::unique_ptr<AppController> controller;

  explicit Rig(const QString& origin, const QJsonObject& storedPrefs = {}) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      qputenv(name, dir.filePath(QString::fromLatin1(name).toLower()).toUtf8());
    }
    qputenv("VELMORA_REGISTRY_DIR", registryDir().toUtf8());
    if (!storedPrefs.isEmpty()) {
      QFile f(dir.filePath("prefs.json"));
      if (f.open(QIODevice::WriteOnly)) f.write(QJsonDocument(storedPrefs).toJson());
    }
    AppController::Options options;
    options.prefsPath = dir.filePath("prefs.json");
    options.serviceOrigin = origin;
    controller = std::make_unique<AppController>(options);
  }
  ~Rig() {
    if (controller) run(controller->quit());
  }
  AppController& c() { return *controller; }
  QString registryDir() const { return dir.filePath("registry"); }
  qint64 daemonPid() const {
    QProcess* p = controller->core().launcher().process();
    return p ? p->processId() : 0;
  }

  // Signed in, with the offline list from the background download (so the selection
  // sent with /start is the first offline entry).
  void initAndSignIn() {
    run(controller->init());
    run(controller->login(kEmail, kPassword));
    QVERIFY(waitUntil([this] { return !controller->nodes().isEmpty(); }));
  }
};

}  // namespace

class RealDaemonTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<FakeServiceProcess> service_;
  std::unique_ptr<LocalWeb> web_;
  std::unique_ptr<DeadEnd> dead_;

 private slots:
  void initTestCase() {
    if (!velmora::settings::kAllowTestOverrides) {
      QSKIP("delay tests would go to the public test URL: configure with VELMORA_ALLOW_TEST_OVERRIDES=ON");
    }
    web_ = std::make_unique<LocalWeb>();
    QVERIFY(web_->ok());
    dead_ = std::make_unique<DeadEnd>();
    QVERIFY(dead_->port() > 0);
    service_ = std::make_unique<FakeServiceProcess>();
    QVERIFY(service_->ok());
    qputenv("VELMORA_CORE_PATH", VELMORA_REAL_CORE_BIN);
    qputenv("VELMORA_DELAY_TEST_URL", web_->url(QStringLiteral("127.0.0.1"), QStringLiteral("/generate_204")).toUtf8());
  }
  void init() {
    service_->reset();
    service_->state({{"subscriptionBody", subscriptionYaml(*web_, dead_->port())}});
  }
  void cleanupTestCase() { service_.reset(); }

  void wholeFlow() {
    // The preferred port is taken: the daemon picks another and the client must follow it.
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost));
    const int preferred = squatter.serverPort();
    Rig rig(service_->origin(), {{"vm_desktop_mixed_port", preferred}});
    writeInternetSettings(rig.registryDir(), kUsersOwn);
    if (QTest::currentTestFailed()) return;
    rig.initAndSignIn();
    if (QTest::currentTestFailed()) return;
    QVERIFY(rig.c().core().launcher().hasLiveDaemon());
    QCOMPARE(rig.c().selectedNode(), kAuto);

    // Connect: the engine runs, its port is known, the node list is the daemon's.
    QVERIFY(run(rig.c().connect()));
    QCOMPARE(rig.c().status(), Status::Connected);
    QVERIFY(rig.c().connectedSince().has_value());
    int mixed = rig.c().effectiveMixedPort();
    QVERIFY(mixed > 0 && mixed != preferred);
    QCOMPARE(mixed, rig.c().core().mixedPort());
    QCOMPARE(rig.c().localProxyAddress(), QStringLiteral("127.0.0.1:%1").arg(mixed));
    QVERIFY(portAccepts(mixed));
    QCOMPARE(rig.c().primaryGroup(), kPrimary);
    QStringList names;
    for (const ProxyNode& n : rig.c().nodes()) names << n.name;
    QCOMPARE(names, (QStringList{kAuto, kDirectNodes[2], kDirectNodes[1], kDirectNodes[0], kDeadNode}));
    QVERIFY(rig.c().nodes().first().isGroup);
    QCOMPARE(rig.c().nodes().at(1).type, QStringLiteral("Direct"));  // the offline list says VLESS
    QCOMPARE(rig.c().selectedNode(), kAuto);
    QVERIFY2(kDirectNodes.contains(rig.c().selectedNow()), qPrintable(rig.c().selectedNow()));

    // The system proxy points at the engine while it runs.
    {
      const InternetSettings on = readInternetSettings(rig.registryDir());
      QCOMPARE(on.enable, std::optional<std::uint32_t>(1u));
      QCOMPARE(QString::fromStdString(on.server.value_or("")), QStringLiteral("127.0.0.1:%1").arg(mixed));
      QCOMPARE(on.bypass, std::optional<std::string>(std::string(sys::kProxyBypassList)));
    }

    // The background delay test of connect, then one asked for: direct nodes answer from
    // the local 204 endpoint, the dead node fails.
    QVERIFY(waitUntil([&] { return !rig.c().testingAll(); }, 15s));
    const int probesBefore = web_->probeHits;
    run(rig.c().testAllDelays());
    QVERIFY2(web_->probeHits - probesBefore >= kDirectNodes.size(),
             qPrintable(QString::number(web_->probeHits - probesBefore)));
    for (const ProxyNode& n : rig.c().nodes()) {
      if (n.name == kDeadNode) {
        QCOMPARE(n.delay, kDelayFailed);
      } else {
        QVERIFY2(n.delay >= 0 && n.delay < 5000, qPrintable(n.name + QStringLiteral(": %1").arg(n.delay)));
      }
    }
    QCOMPARE(run(rig.c().testDelay(kDeadNode)), kDelayFailed);
    QVERIFY(run(rig.c().testDelay(kDirectNodes[0])) >= 0);

    // A real request through the local proxy port, counted by the traffic feed.
    const int hits = web_->payloadHits;
    const auto [status, size] =
        getThroughProxy(mixed, web_->url(QStringLiteral("127.0.0.1"), QStringLiteral("/payload")));
    QCOMPARE(status, 200);
    QCOMPARE(size, kPayloadSize);
    QCOMPARE(web_->payloadHits, hits + 1);
    QVERIFY2(waitUntil([&] { return rig.c().downTotal() >= kPayloadSize && rig.c().upTotal() > 0; }, 5s),
             qPrintable(QStringLiteral("up %1 down %2").arg(rig.c().upTotal()).arg(rig.c().downTotal())));
    // The rules are the engine's: the second loopback address is blocked in rule mode.
    QCOMPARE(getThroughProxy(mixed, web_->url(QStringLiteral("127.0.0.2"), QStringLiteral("/payload"))).first, 0);
    QCOMPARE(web_->payloadHits, hits + 1);

    // A node choice reaches the daemon's primary selector.
    run(rig.c().selectNode(kDirectNodes[1]));
    const ProxiesSnapshot afterSelect = run(rig.c().core().getProxies());
    QCOMPARE(afterSelect.selected, kDirectNodes[1]);
    QCOMPARE(afterSelect.selectedNow, kDirectNodes[1]);
    QCOMPARE(rig.c().selectedNow(), kDirectNodes[1]);
    QCOMPARE(getThroughProxy(mixed, web_->url(QStringLiteral("127.0.0.1"), QStringLiteral("/payload"))).first, 200);

    // Global mode reaches the engine: the rule that blocked 127.0.0.2 no longer applies.
    run(rig.c().setProxyMode(QStringLiteral("global")));
    QCOMPARE(run(rig.c().core().request(QStringLiteral("GET"), QStringLiteral("/proxies"))).value("mode").toString(),
             QStringLiteral("global"));
    QCOMPARE(getThroughProxy(mixed, web_->url(QStringLiteral("127.0.0.2"), QStringLiteral("/payload"))).first, 200);
    run(rig.c().setProxyMode(QStringLiteral("rule")));
    QCOMPARE(getThroughProxy(mixed, web_->url(QStringLiteral("127.0.0.2"), QStringLiteral("/payload"))).first, 0);

    // A port change restarts the engine there, with the choice and mode of before, and
    // moves the system proxy along.
    int newPort = 0;
    {
      QTcpServer probe;
      QVERIFY(probe.listen(QHostAddress::LocalHost));
      newPort = probe.serverPort();
    }
    run(rig.c().setMixedPort(newPort));
    QCOMPARE(rig.c().status(), Status::Connected);
    QCOMPARE(rig.c().effectiveMixedPort(), newPort);
    QVERIFY(!portAccepts(mixed));
    mixed = newPort;
    QCOMPARE(getThroughProxy(mixed, web_->url(QStringLiteral("127.0.0.1"), QStringLiteral("/payload"))).first, 200);
    QCOMPARE(run(rig.c().core().getProxies()).selected, kDirectNodes[1]);
    QCOMPARE(getThroughProxy(mixed, web_->url(QStringLiteral("127.0.0.2"), QStringLiteral("/payload"))).first, 0);
    QCOMPARE(QString::fromStdString(readInternetSettings(rig.registryDir()).server.value_or("")),
             QStringLiteral("127.0.0.1:%1").arg(mixed));

    // The system-proxy switch while connected: off puts the user's settings back, on
    // points them at the engine again.
    run(rig.c().setSystemProxy(false));
    QCOMPARE(readInternetSettings(rig.registryDir()), kUsersOwn);
    run(rig.c().setSystemProxy(true));
    QCOMPARE(QString::fromStdString(readInternetSettings(rig.registryDir()).server.value_or("")),
             QStringLiteral("127.0.0.1:%1").arg(mixed));

    // Disconnect: the state, the registry and the port are all back.
    run(rig.c().disconnect());
    QCOMPARE(rig.c().status(), Status::Disconnected);
    QVERIFY(!rig.c().connectedSince() && !rig.c().tickerRunning());
    QCOMPARE(rig.c().upSpeed(), 0);
    QCOMPARE(readInternetSettings(rig.registryDir()), kUsersOwn);
    QVERIFY(!portAccepts(mixed));
    QCOMPARE(getThroughProxy(mixed, web_->url(QStringLiteral("127.0.0.1"), QStringLiteral("/payload"))).first, 0);
    QCOMPARE(rig.c().effectiveMixedPort(), newPort);  // the preference, now nothing is reported
    // The daemon stays up with its engine stopped.
    QVERIFY(!run(rig.c().core().health()).running);

    // Quit: the daemon is asked to end and ends by itself (not killed after 2 s).
    QPointer<QProcess> daemon = rig.c().core().launcher().process();
    QVERIFY(daemon);
    const qint64 pid = daemon->processId();
    std::optional<std::pair<int, QProcess::ExitStatus>> ended;
    QObject::connect(daemon, &QProcess::finished,
                     [&](int code, QProcess::ExitStatus how) { ended.emplace(code, how); });
    run(rig.c().quit());
    QVERIFY(waitUntil([&] { return ended.has_value() && processEnded(pid); }, 5s));
    QCOMPARE(ended->second, QProcess::NormalExit);
    QCOMPARE(ended->first, 0);
    QVERIFY(!rig.c().core().launcher().hasLiveDaemon());
  }

  // A steady download through the mixed port (a CONNECT tunnel, as browsers make for
  // HTTPS) reads steady in the controller every second, whatever the phase between the
  // client's poll and the daemon's tick.
  void steadyRateReadsSteady() {
    Rig rig(service_->origin());
    rig.initAndSignIn();
    if (QTest::currentTestFailed()) return;
    QVERIFY(run(rig.c().connect()));
    SteadySource source;
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-s"), QStringLiteral("-p"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                QStringLiteral("--max-time"), QStringLiteral("14"), QStringLiteral("-x"),
                QStringLiteral("http://%1").arg(rig.c().localProxyAddress()),
                QStringLiteral("http://127.0.0.1:%1/steady").arg(source.port())});
    QVERIFY(curl.waitForStarted(5000));
    // The first seconds fill buffers and the first tick catches a partial second.
    QTest::qWait(3500);
    QList<qint64> perSecond;
    for (int i = 0; i < 8; ++i) {
      QTest::qWait(1000);
      perSecond << rig.c().downSpeed();
    }
    curl.kill();
    curl.waitForFinished(3000);
    QStringList shown;
    for (qint64 v : perSecond) shown << QString::number(v / 1024) + QStringLiteral(" KiB/s");
    for (qint64 v : perSecond) {
      QVERIFY2(std::abs(double(v) - SteadySource::kRate) <= 0.15 * SteadySource::kRate, qPrintable(shown.join(", ")));
    }
    run(rig.c().disconnect());
  }

  void daemonKilledWhileConnected() {
    // A port of its own, away from the default range other daemons on this machine start from.
    int preferred = 0;
    {
      QTcpServer probe;
      QVERIFY(probe.listen(QHostAddress::LocalHost));
      preferred = probe.serverPort();
    }
    Rig rig(service_->origin(), {{"vm_desktop_mixed_port", preferred}});
    writeInternetSettings(rig.registryDir(), kUsersOwn);
    QSignalSpy lost(&rig.c().networkRepair(), &NetworkRepair::daemonLost);
    rig.initAndSignIn();
    if (QTest::currentTestFailed()) return;
    QVERIFY(run(rig.c().connect()));
    const int mixed = rig.c().effectiveMixedPort();
    QCOMPARE(readInternetSettings(rig.registryDir()).server, "127.0.0.1:" + std::to_string(mixed));
    QCOMPARE(getThroughProxy(mixed, web_->url(QStringLiteral("127.0.0.1"), QStringLiteral("/payload"))).first, 200);
    QVERIFY(waitUntil([&] { return rig.c().downTotal() > 0; }, 5s));
    const qint64 pid = rig.daemonPid();
    QVERIFY(pid > 0);
    QVERIFY(::kill(static_cast<pid_t>(pid), SIGKILL) == 0);
    // The UI puts the user's own settings back by itself, before anyone reacts.
    QVERIFY(waitUntil([&] { return readInternetSettings(rig.registryDir()) == kUsersOwn; }, 1s));
    QCOMPARE(lost.size(), 1);
    QVERIFY(lost.at(0).at(0).toString().contains(QStringLiteral("已恢复您原来的系统代理设置")));
    QVERIFY(waitUntil([&] { return rig.c().status() == Status::Disconnected; }, 5s));
    QVERIFY(!rig.c().connectedSince() && !rig.c().tickerRunning());
    QCOMPARE(rig.c().upSpeed(), 0);
    QCOMPARE(rig.c().downTotal(), 0);  // the all-zero sample of the exit
    QVERIFY(!rig.c().core().launcher().hasLiveDaemon());
    QVERIFY(!portAccepts(mixed));

    // The next connect starts a new daemon whose engine carries traffic again.
    QVERIFY(run(rig.c().connect()));
    QVERIFY(rig.daemonPid() > 0 && rig.daemonPid() != pid);
    QCOMPARE(getThroughProxy(rig.c().effectiveMixedPort(),
                             web_->url(QStringLiteral("127.0.0.1"), QStringLiteral("/payload")))
                 .first,
             200);
    const int second = rig.c().effectiveMixedPort();
    run(rig.c().disconnect());
    QCOMPARE(rig.c().status(), Status::Disconnected);
    QVERIFY(!portAccepts(second));
    QCOMPARE(readInternetSettings(rig.registryDir()), kUsersOwn);
  }

  // The "修复网络" row: through the running daemon for its own change, in the UI for what
  // a dead run left, and at the UI's start before anything else.
  void repairNetworkRow() {
    const std::string dead = "127.0.0.1:" + std::to_string([] {
                               QTcpServer probe;
                               return probe.listen(QHostAddress::LocalHost) ? static_cast<int>(probe.serverPort()) : 1;
                             }());
    const InternetSettings leftover{1u, dead, std::string(sys::kProxyBypassList)};
    Rig rig(service_->origin());
    writeInternetSettings(rig.registryDir(), leftover);
    QCOMPARE(run(rig.c().repairNetwork()), QStringLiteral("系统代理指向的本地端口已失效，已关闭系统代理"));
    QCOMPARE(readInternetSettings(rig.registryDir()), (InternetSettings{0u, dead, std::string(sys::kProxyBypassList)}));
    QCOMPARE(run(rig.c().repairNetwork()), QStringLiteral("系统代理设置正常，无需修复"));

    writeInternetSettings(rig.registryDir(), kUsersOwn);
    rig.initAndSignIn();
    if (QTest::currentTestFailed()) return;
    QVERIFY(run(rig.c().connect()));
    QVERIFY(readInternetSettings(rig.registryDir()) != kUsersOwn);
    QCOMPARE(run(rig.c().repairNetwork()), QStringLiteral("已恢复您原来的系统代理设置，网络已恢复正常"));
    QCOMPARE(readInternetSettings(rig.registryDir()), kUsersOwn);
    QVERIFY(rig.c().core().launcher().hasLiveDaemon());
    // A daemon asked to end is no crash: no notice.
    QSignalSpy lost(&rig.c().networkRepair(), &NetworkRepair::daemonLost);
    run(rig.c().quit());
    QVERIFY(!rig.c().core().launcher().hasProcess());
    QCOMPARE(lost.size(), 0);

    // A leftover of a dead run is repaired as the next UI starts.
    writeInternetSettings(rig.registryDir(), leftover);
    NetworkRepair atStart(rig.c().core());
    QCOMPARE(atStart.lastAutomaticNotice(), QStringLiteral("系统代理指向的本地端口已失效，已关闭系统代理"));
    QCOMPARE(readInternetSettings(rig.registryDir()).enable, 0u);
  }
};

QTEST_GUILESS_MAIN(RealDaemonTest)
#include "real_daemon_test.moc"
