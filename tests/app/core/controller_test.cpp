// AppController driving the whole client flow: the fake service over HTTP, the fake daemon
// (or velmora-core) as a child process, and a shell side on the window channel.
#include <algorithm>
#include <csignal>
#include <map>

#include <QFile>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/channel/message_passer.h"
#include "app/channel/method_channel.h"
#include "app/core/app_controller.h"
#include "test_support.h"

using namespace velmora::app;
using namespace velmora::app::test;
using namespace std::chrono_literals;
using Status = AppController::Status;

namespace {

// The fake service has to accept this account. A login with another password is refused, as
// signInRefreshesAccountInParallel checks.
const QString kDemoEmail = QStringLiteral("demo@velmora.test");
const QString kDemoPassword = QStringLiteral("demo-pass-123");

// One controller with its own preferences, daemon journal and shell side.
struct Rig {
  QTemporaryDir dir;
  // The order of these members matters: shell is built from the passer's shell side, and members
  // are destroyed in reverse, so the controller goes before the passer whose UI side it was given.
  velmora::channel::MessagePasser passer;
  // The channel name has to match the one the controller uses, otherwise its calls would not reach
  // the handler set below.
  velmora::channel::MethodChannel shell{&passer.shellSide(), QStringLiteral("xyz.velmora.app/desktop_window")};
  QList<std::pair<QString, QVariant>> shellCalls;
  QString journal;
  std::unique_ptr<AppController> controller;
  int changes = 0;

  // Prepares the environment, the stored preferences and the shell handler before it builds the
  // controller, then starts counting changes. The controller is left uninitialized so that a test
  // can check the state around init().
  Rig(const QString& origin, const QJsonObject& storedPrefs = {}) {
    journal = dir.filePath("journal.jsonl");
    // The daemon is a child process and inherits its environment, so these variables must be set
    // before it is launched. The journal lies in this rig's own directory, which keeps the entries
    // of other tests out.
    qputenv("VELMORA_FAKE_CORE_JOURNAL", journal.toUtf8());
    qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
    // The file must exist before the controller is constructed with its path. An empty object
    // writes no file, which gives the test a first start.
    if (!storedPrefs.isEmpty()) {
      QFile f(prefsPath());
      f.open(QIODevice::WriteOnly);
      f.write(QJsonDocument(storedPrefs).toJson());
    }
    // Set before the controller exists, so its first calls are recorded too. The handler answers
    // success at once with no value, and tests then look at shellCalls.
    shell.setMethodCallHandler([this](const velmora::channel::MethodCall& call, auto reply) {
      shellCalls.append({call.method, call.arguments});
      reply(velmora::channel::MethodResult::success());
    });
    AppController::Options options;
    options.prefsPath = prefsPath();
    options.messenger = &passer.uiSide();
    options.serviceOrigin = origin;
    controller = std::make_unique<AppController>(options);
    QObject::connect(controller.get(), &AppController::changed, [this] { ++changes; });
  }
  // Quits in the destructor body, while the passer, the shell handler and the temporary directory
  // still exist. Some tests have already quit by then, so quit() must cope with a second call.
  ~Rig() {
    if (controller) run(controller->quit());
  }

  QString prefsPath() const { return dir.filePath("prefs.json"); }
  // Reads the file again on each call, so a test sees what was really written and not what the
  // controller holds in memory.
  QJsonObject storedPrefs() const {
    QFile f(prefsPath());
    f.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(f.readAll()).object();
  }
  AppController& c() { return *controller; }

  // Collects the arguments of the calls to one method in order of arrival, so first() is the
  // oldest and size() counts the repeats.
  QList<QVariant> shellArgs(const QString& method) const {
    QList<QVariant> out;
    for (const auto& [m, a] : shellCalls) {
      if (m == method) out.append(a);
    }
    return out;
  }
  // Needs at least one recorded syncTrayState call, because QList::last() may not be used on an
  // empty list.
  bool lastTrayState() const { return shellArgs("syncTrayState").last().toMap().value("connected").toBool(); }

  // init() must come first: it loads the store and starts the daemon, and the sign-in builds on
  // that.
  void initAndSignIn() {
    run(controller->init());
    run(controller->login(kDemoEmail, kDemoPassword));
  }
  // Gives the process the launcher holds at the moment of the call. Tests that quit copy the pid
  // beforehand and then probe the copy.
  qint64 daemonPid() { return controller->core().launcher().process()->processId(); }
};

}  // namespace

// Each private slot is one test with a fresh Rig, while the service process is shared. A test
// changes the service through state() and faults(), and init() puts it back before the next slot.
class ControllerTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<FakeServiceProcess> service_;
  QString sampleYaml_;

 private slots:
  // Runs once before the tests. The 300 ms per delay test keeps those requests open long enough to
  // overlap, which the in-flight count in connectDriveAndDisconnect relies on.
  void initTestCase() {
    service_ = std::make_unique<FakeServiceProcess>();
    QVERIFY(service_->ok());
    qputenv("VELMORA_CORE_PATH", VELMORA_FAKE_CORE_BIN);
    qputenv("VELMORA_FAKE_CORE_DELAY_MS", "300");
    QFile f(QStringLiteral(VELMORA_SAMPLE_SUBSCRIPTION));
    QVERIFY(f.open(QIODevice::ReadOnly));
    sampleYaml_ = QString::fromUtf8(f.readAll());
  }
  // Qt Test calls this before each test. The reset drops states and faults left by the previous
  // test, and the daemon path is set again because realDaemonFlow replaces it.
  void init() {
    service_->reset();
    qputenv("VELMORA_CORE_PATH", VELMORA_FAKE_CORE_BIN);
  }
  // This resets the pointer and so destroys the service process object, unlike service_->reset()
  // above, which keeps it.
  void cleanupTestCase() { service_.reset(); }

  // Starts with an empty store and checks that init() alone contacts the daemon once and the
  // service once, and that the defaults come out right.
  void firstStartSignedOut() {
    Rig rig(service_->origin());
    run(rig.c().init());
    QVERIFY(rig.c().initialized());
    QVERIFY(!rig.c().isLoggedIn());
    QCOMPARE(rig.changes, 1);                   // init ends with exactly one notification
    QCOMPARE(journalLaunches(rig.journal), 1);  // the status query started the daemon
    QCOMPARE(journalPath(rig.journal, "/health").size(), 1);
    QStringList paths;
    for (const QJsonValue& v : service_->requests().value("requests").toArray())
      paths << v.toObject().value("path").toString();
    // Comparing the whole list also proves that no account request goes out while signed out.
    QCOMPARE(paths, QStringList{"/api/v1/guest/comm/config"});
    QCOMPARE(rig.c().guestConfig().value("is_email_verify").toInt(), 0);
    // Defaults of an empty store.
    QVERIFY(rig.c().darkMode() && rig.c().autoConnectSite() && rig.c().systemProxy() && rig.c().closeToTray());
    QVERIFY(!rig.c().tunMode() && !rig.c().allowLan());
    QCOMPARE(rig.c().mixedPort(), 17890);
    QCOMPARE(rig.c().proxyMode(), QStringLiteral("rule"));
    QVERIFY(rig.c().selectedNode().isEmpty() && rig.c().cachedYaml().isEmpty() && rig.c().customSites().isEmpty());
    QCOMPARE(rig.c().localProxyAddress(), QStringLiteral("127.0.0.1:17890"));
    QCOMPARE(rig.c().terminalProxyCommand(),
             QStringLiteral("set http_proxy=http://127.0.0.1:17890 && set https_proxy=http://127.0.0.1:17890"));
    // Shell calls travel over the message channel and may arrive after init() has finished, hence
    // the wait.
    QVERIFY(waitUntil([&] { return !rig.shellArgs("setMinimizeToTrayOnClose").isEmpty(); }));
    QCOMPARE(rig.shellArgs("setMinimizeToTrayOnClose").first(), QVariant(QVariantMap{{"enabled", true}}));
    // While disconnected a delay test gives -1 straight away; the empty journal shows that the
    // daemon was not asked.
    QCOMPARE(run(rig.c().testDelay(QStringLiteral("香港 01"))), -1);
    QVERIFY(journalPath(rig.journal, "/proxies/delay").isEmpty());
  }

  void signInRefreshesAccountInParallel() {
    // Slow answers make parallel requests overlap. Sent one after another they would give a
    // maximum of one in flight, so the check for four below would fail.
    service_->state({{"delayMs", 300}});
    Rig rig(service_->origin());
    rig.initAndSignIn();
    QVERIFY(rig.c().isLoggedIn());
    QCOMPARE(rig.storedPrefs().value("vm_token").toString(), *rig.c().service().token());
    QVERIFY(service_->requests().value("maxInflight").toInt() >= 4);
    QCOMPARE(rig.c().userInfo()->email, kDemoEmail);
    QCOMPARE(rig.c().subscription()->planLabel(), QStringLiteral("季付畅享版"));
    QVERIFY(rig.c().growth().has_value());
    QCOMPARE(rig.c().plans().size(), 4);
    // The background download fills the cache and the offline list.
    QVERIFY(waitUntil([&] { return !rig.c().nodes().isEmpty(); }));
    QCOMPARE(rig.c().nodes().first().name, QStringLiteral("♻️ 自动选择"));
    QCOMPARE(rig.c().nodes().size(), 11);
    // With no stored choice, the first entry of the derived list becomes the selected node.
    QCOMPARE(rig.c().selectedNode(), QStringLiteral("♻️ 自动选择"));
    QCOMPARE(rig.c().cachedYaml(), sampleYaml_);
    // The store is polled separately because the file may be written later than the value in
    // memory changes.
    QVERIFY(waitUntil([&] { return rig.storedPrefs().value("vm_cached_yaml").toString() == sampleYaml_; }));
    QCOMPARE(rig.c().nodeModel()->rowCount(), 11);

    // failureOf() hands back the exception of the failed login, so the text meant for the user can
    // be compared.
    QCOMPARE(messageOf(failureOf(rig.c().login(kDemoEmail, QStringLiteral("nope")))), QStringLiteral("邮箱或密码错误"));
  }

  // Follows one connection through start, delay tests, mode and node changes, a restart and the
  // stop. The steps build on each other: the restart must carry the mode and node chosen just
  // before it.
  void connectDriveAndDisconnect() {
    Rig rig(service_->origin());
    rig.initAndSignIn();
    QSignalSpy changed(&rig.c(), &AppController::changed);
    QVERIFY(run(rig.c().connect()));
    QCOMPARE(rig.c().status(), Status::Connected);
    QVERIFY(rig.c().connectedSince().has_value());
    QVERIFY(rig.c().tickerRunning());
    // The journal holds the body as the daemon received it, so this checks what was sent and not
    // what the controller believes it sent.
    const QJsonObject start = journalPath(rig.journal, "/start").last().value("body").toObject();
    QCOMPARE(start.value("configYaml").toString(), sampleYaml_);
    QCOMPARE(start.value("mode").toString(), QStringLiteral("rule"));
    QCOMPARE(start.value("mixedPort").toInt(), 17890);
    QCOMPARE(start.value("enableSystemProxy"), QJsonValue(true));
    QCOMPARE(start.value("enableTun"), QJsonValue(false));
    // The fake daemon looks for this group name first when it picks the primary group.
    QCOMPARE(rig.c().primaryGroup(), QStringLiteral("🚀 节点选择"));
    QCOMPARE(rig.c().nodes().size(), 10);  // the daemon's list replaced the offline one
    QVERIFY(waitUntil([&] { return rig.lastTrayState(); }));

    // All delay tests at once: as many in flight at the daemon as there are nodes.
    QVERIFY(waitUntil([&] { return !rig.c().testingAll() && rig.c().nodes().at(2).delay == 60; }));
    // The daemon writes its current count each time a delay test begins, so the largest value is
    // the peak. Ten nodes tested at once give 10; a queue of four would give 4.
    int maxInflight = 0;
    for (const QJsonObject& e : readJournal(rig.journal)) {
      if (e.value("event").toString() == "delay") maxInflight = std::max(maxInflight, e.value("inflight").toInt());
    }
    QCOMPARE(maxInflight, 10);

    // A mode change while connected must reach both places: the daemon, so that it applies now,
    // and the store, so that it is kept.
    run(rig.c().setProxyMode(QStringLiteral("global")));
    QCOMPARE(journalPath(rig.journal, "/mode").last().value("body").toObject().value("mode").toString(),
             QStringLiteral("global"));
    QCOMPARE(rig.storedPrefs().value("vm_proxy_mode").toString(), QStringLiteral("global"));
    run(rig.c().selectNode(QStringLiteral("日本 01")));
    const QJsonObject select = journalPath(rig.journal, "/proxies/select").last().value("body").toObject();
    // The daemon's select call names a group as well as a node, and the controller fills in the
    // primary group it learned from the daemon.
    QCOMPARE(select.value("groupName").toString(), QStringLiteral("🚀 节点选择"));
    QCOMPARE(select.value("proxyName").toString(), QStringLiteral("日本 01"));
    QCOMPARE(rig.c().selectedNow(), QStringLiteral("日本 01"));
    QCOMPARE(rig.storedPrefs().value("vm_selected_node").toString(), QStringLiteral("日本 01"));

    // A setting the engine reads only at start restarts the connection.
    const qsizetype startsBefore = journalPath(rig.journal, "/start").size();
    run(rig.c().setMixedPort(18555));
    QCOMPARE(rig.c().status(), Status::Connected);
    QCOMPARE(journalPath(rig.journal, "/start").size(), startsBefore + 1);
    const QJsonObject restart = journalPath(rig.journal, "/start").last().value("body").toObject();
    QCOMPARE(restart.value("mixedPort").toInt(), 18555);
    QCOMPARE(restart.value("mode").toString(), QStringLiteral("global"));
    QCOMPARE(restart.value("selectedNode").toString(), QStringLiteral("日本 01"));
    QCOMPARE(rig.c().effectiveMixedPort(), 18555);

    // The fake adds 1000 to the total with each traffic request while it runs, so one sample is
    // enough.
    QVERIFY(waitUntil([&] { return rig.c().upTotal() > 0; }));  // the traffic feed arrives
    run(rig.c().disconnect());
    QCOMPARE(rig.c().status(), Status::Disconnected);
    QVERIFY(!rig.c().connectedSince() && !rig.c().tickerRunning());
    // The last sample reported a speed of 1000, so the controller has to clear the figure itself
    // on disconnect.
    QCOMPARE(rig.c().upSpeed(), 0);
    QVERIFY(waitUntil([&] { return !rig.lastTrayState(); }));
    QVERIFY(!journalPath(rig.journal, "/stop").isEmpty());

    // Disconnected: a node choice is only stored, and goes with the next start.
    const qsizetype selects = journalPath(rig.journal, "/proxies/select").size();
    run(rig.c().selectNode(QStringLiteral("美国 01")));
    QCOMPARE(journalPath(rig.journal, "/proxies/select").size(), selects);
    QVERIFY(run(rig.c().connect()));
    QCOMPARE(journalPath(rig.journal, "/start").last().value("body").toObject().value("selectedNode").toString(),
             QStringLiteral("美国 01"));
  }

  // Each property's signal goes out only when its value moved; the traffic feed and the
  // ticker touch nothing else.
  void propertySignalsOnlyOnChange() {
    // Connects first, so that the traffic feed and the seconds ticker are running while the
    // signals are watched.
    Rig rig(service_->origin());
    rig.initAndSignIn();
    QVERIFY(run(rig.c().connect()));
    // Finished delay tests change the node list. Waiting for them, and a little longer, keeps
    // their late signals out of the idle period.
    QVERIFY(waitUntil([&] { return !rig.c().testingAll(); }));
    QTest::qWait(200);

    const QMetaObject* mo = rig.c().metaObject();
    // Keyed by signal name, so properties that share a notify signal share one spy and are counted
    // once.
    std::map<QString, std::unique_ptr<QSignalSpy>> spies;
    // Starting at propertyOffset() leaves out the properties inherited from the base classes.
    for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
      const QMetaProperty p = mo->property(i);
      if (!p.hasNotifySignal()) continue;
      const QString signal = QString::fromLatin1(p.notifySignal().name());
      if (!spies.count(signal)) spies[signal] = std::make_unique<QSignalSpy>(&rig.c(), p.notifySignal());
    }
    // Guards the coverage of this test: a property added with its own notify signal changes the
    // number and has to be considered here.
    QCOMPARE(spies.size(), std::size_t(33));
    // Returns the signals seen since the previous call and empties the spies, so each call covers
    // its own period.
    auto fired = [&] {
      QStringList out;
      for (auto& [name, spy] : spies) {
        if (!spy->isEmpty()) out << name;
        spy->clear();
      }
      return out;
    };
    // The result is dropped; the call only clears what came in while the spies were being set up.
    fired();
    // The daemon is idle: samples arrive with the same figures and nothing is sent.
    QTest::qWait(2500);
    const QStringList idle = fired();
    // The fake's speeds stay at 1000 and 5000, but its totals grow by those amounts with each
    // sample, so the total signals may fire here along with the connection time.
    const QStringList traffic{"connectedSecondsChanged", "downSpeedChanged", "downTotalChanged", "upSpeedChanged",
                              "upTotalChanged"};
    QVERIFY2(std::all_of(idle.cbegin(), idle.cend(), [&](const QString& n) { return traffic.contains(n); }),
             qPrintable(idle.join(',')));
    // Without this an empty list would pass the check above, even if the ticker had stopped.
    QVERIFY(idle.contains("connectedSecondsChanged"));

    run(rig.c().setProxyMode(QStringLiteral("global")));
    QCOMPARE(spies["proxyModeChanged"]->size(), 1);
    run(rig.c().setProxyMode(QStringLiteral("global")));  // same value again
    QCOMPARE(spies["proxyModeChanged"]->size(), 1);
    QVERIFY(spies["statusChanged"]->isEmpty());
    QVERIFY(spies["userInfoChanged"]->isEmpty());
  }

  // Checks the three answers of connect(): false while another attempt is under way, true when
  // that attempt succeeds, and true again when already connected.
  void secondConnectWhileConnecting() {
    service_->state({{"delayMs", 200}});
    Rig rig(service_->origin());
    rig.initAndSignIn();
    // The task is kept and not yet awaited. The status is Connecting before the event loop runs
    // again, which is what lets the second call see the attempt in progress.
    auto first = rig.c().connect();
    QCOMPARE(rig.c().status(), Status::Connecting);
    QVERIFY(!run(rig.c().connect()));
    QVERIFY(run(std::move(first)));
    QVERIFY(run(rig.c().connect()));
  }

  // Takes the subscription through three cases: a failed download with a cached copy, a failed
  // download without one, and a plan that cannot be used.
  void cachedCopyAndUnusableSubscription() {
    Rig rig(service_->origin());
    rig.initAndSignIn();
    QVERIFY(waitUntil([&] { return !rig.c().cachedYaml().isEmpty(); }));
    const QString cached = rig.c().cachedYaml();
    // The fault covers just the download path, so sign-in and the account requests still work
    // while the subscription fails.
    service_->faults({QJsonObject{{"path", "/api/v1/client/subscribe"},
                                  {"status", 502},
                                  {"body", "bad gateway"},
                                  {"contentType", "text/plain"}}});
    QVERIFY(run(rig.c().connect()));
    QCOMPARE(journalPath(rig.journal, "/start").last().value("body").toObject().value("configYaml").toString(), cached);
    run(rig.c().disconnect());

    // With no cached copy the download error goes to the caller.
    run(rig.c().logout());
    run(rig.c().login(kDemoEmail, kDemoPassword));
    // The three requests are the download after the first login, the failed one during connect()
    // and the one after the second login. The short wait afterwards lets the controller handle the
    // last failure.
    QVERIFY(waitUntil([&] { return service_->requestsTo("/api/v1/client/subscribe").size() >= 3; }));
    QTest::qWait(100);
    QVERIFY(rig.c().cachedYaml().isEmpty());
    QCOMPARE(messageOf(failureOf(rig.c().connect())), QStringLiteral("拉取订阅配置失败 (HTTP 502)"));
    QCOMPARE(rig.c().status(), Status::Disconnected);

    service_->faults({});
    service_->state({{"subscription", QJsonObject{{"expired_at", 1000}}}});
    // The controller judges the plan by the account data it holds, so the changed state must be
    // fetched before connect() is tried.
    run(rig.c().refreshAccount());
    const std::exception_ptr e = failureOf(rig.c().connect());
    QCOMPARE(messageOf(e),
             QStringLiteral("当前账号暂无可用流量，请前往网页控制台免费领取「Quillo」体验或选购正式套餐"));
    // This refusal carries status 0 and not an HTTP code, unlike the message with 502 above.
    QCOMPARE(apiStatusOf(e), 0);
    QCOMPARE(rig.c().status(), Status::Disconnected);
    QVERIFY(!rig.c().connectedSince());
  }

  // Logging out must end the connection and drop what belongs to the account, but keep the
  // settings of this computer.
  void logoutWhileConnectedKeepsSettings() {
    Rig rig(service_->origin());
    rig.initAndSignIn();
    run(rig.c().toggleDarkMode());
    run(rig.c().setAllowLan(true));
    QVERIFY(run(rig.c().connect()));
    run(rig.c().logout());
    QCOMPARE(rig.c().status(), Status::Disconnected);
    QVERIFY(!rig.c().isLoggedIn() && !rig.c().userInfo() && !rig.c().subscription());
    QVERIFY(rig.c().nodes().isEmpty());
    const QJsonObject stored = rig.storedPrefs();
    QVERIFY(!stored.contains("vm_token") && !stored.contains("vm_cached_yaml"));
    // Dark mode starts as true, so one toggle has to be stored as false. Both settings differ from
    // their defaults, which shows that they were kept and not written anew.
    QCOMPARE(stored.value("vm_dark_mode"), QJsonValue(false));
    QCOMPARE(stored.value("vm_desktop_allow_lan"), QJsonValue(true));
    QVERIFY(!journalPath(rig.journal, "/stop").isEmpty());
    QFile prefs(rig.prefsPath());
    // The mask leaves the group and other bits, and none may be set, because the file also holds
    // the sign-in token.
    QCOMPARE(prefs.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
  }

  // A 401 on one account request is treated as the end of the sign-in: the connection closes and
  // the token leaves memory and store.
  void expiredSignInSignsOut() {
    Rig rig(service_->origin());
    rig.initAndSignIn();
    QVERIFY(run(rig.c().connect()));
    service_->faults({QJsonObject{{"path", "/api/v1/user/info"}, {"status", 401}, {"body", "{}"}}});
    run(rig.c().refreshAccount());
    QVERIFY(!rig.c().isLoggedIn());
    QCOMPARE(rig.c().status(), Status::Disconnected);
    QVERIFY(!rig.storedPrefs().contains("vm_token"));
  }

  // SIGKILL gives the daemon no chance to answer or clean up, so the controller has to notice the
  // loss by itself.
  void daemonKilledWhileConnected() {
    Rig rig(service_->origin());
    rig.initAndSignIn();
    QVERIFY(run(rig.c().connect()));
    // Seeing the tray as connected first makes the later change to false a real transition and not
    // an old value.
    QVERIFY(waitUntil([&] { return rig.lastTrayState(); }));
    ::kill(static_cast<pid_t>(rig.daemonPid()), SIGKILL);
    QVERIFY(waitUntil([&] { return rig.c().status() == Status::Disconnected; }));
    QVERIFY(!rig.c().connectedSince() && !rig.c().tickerRunning());
    QVERIFY(waitUntil([&] { return !rig.lastTrayState(); }));
    // The next connect starts a new daemon.
    QVERIFY(run(rig.c().connect()));
    // The fake appends to its journal, so the launch entries of both processes stand in the same
    // file.
    QCOMPARE(journalLaunches(rig.journal), 2);
    QVERIFY(waitUntil([&] { return !rig.c().testingAll(); }));
  }

  // Sends the tray's requests from the shell side and waits for each answer. The cases run signed
  // out, with an unusable plan, with a working plan, and finally quit.
  void trayRequests() {
    Rig rig(service_->origin());
    run(rig.c().init());
    std::optional<velmora::channel::MethodResult> answer;
    rig.shell.invokeMethod("onTrayToggleVpn", {}, [&](const auto& r) { answer = r; });
    QVERIFY(waitUntil([&] { return answer.has_value(); }));
    QVERIFY(journalPath(rig.journal, "/start").isEmpty());  // signed out: no connect...
    QCOMPARE(rig.shellArgs("showWindow").size(), 1);        // ...the window comes up to sign in

    // A failed connect from the tray reaches the user: a balloon and the window's notice.
    run(rig.c().login(kDemoEmail, kDemoPassword));
    service_->state({{"subscription", QJsonObject{{"expired_at", 1000}}}});
    run(rig.c().refreshAccount());
    QSignalSpy failures(&rig.c(), &AppController::backgroundFailure);
    // Cleared before the next request, otherwise the wait below would end at once on the earlier
    // answer.
    answer.reset();
    rig.shell.invokeMethod("onTrayToggleVpn", {}, [&](const auto& r) { answer = r; });
    QVERIFY(waitUntil([&] { return answer.has_value(); }));
    const QString noTraffic =
        QStringLiteral("当前账号暂无可用流量，请前往网页控制台免费领取「Quillo」体验或选购正式套餐");
    QCOMPARE(rig.c().status(), Status::Disconnected);
    QVERIFY(waitUntil([&] { return !rig.shellArgs("showTrayMessage").isEmpty(); }));
    QCOMPARE(rig.shellArgs("showTrayMessage").last().toMap().value("text").toString(), noTraffic);
    // One failed attempt may raise one notice, although it also shows a tray message.
    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures.first().first().toString(), noTraffic);

    // Takes back the expired plan. The controller still holds the old account data, and the new
    // login replaces it.
    service_->reset();
    run(rig.c().login(kDemoEmail, kDemoPassword));
    answer.reset();
    rig.shell.invokeMethod("onTrayToggleVpn", {}, [&](const auto& r) { answer = r; });
    QVERIFY(waitUntil([&] { return answer.has_value(); }));
    QCOMPARE(rig.c().status(), Status::Connected);  // answered after the action finished

    const qint64 pid = rig.daemonPid();
    // No reply callback is given, because the end of the quit shows in the forceQuit call to the
    // shell.
    rig.shell.invokeMethod("onRequestQuit");
    QVERIFY(waitUntil([&] { return !rig.shellArgs("forceQuit").isEmpty(); }));
    QCOMPARE(rig.c().status(), Status::Disconnected);
    // Signal 0 sends nothing and just tests whether the pid exists. An exited child keeps its pid
    // until its parent has collected it, so this also waits for that.
    QVERIFY(waitUntil([pid] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
    QVERIFY(!journalPath(rig.journal, "/stop").isEmpty());
    QCOMPARE(journalPath(rig.journal, "/shutdown").size(), 1);
  }

  // Covers stored values that cannot be used as they are, the limits of the port, and where each
  // setting is kept.
  void settingsRules() {
    Rig rig(service_->origin(),
            {{"vm_desktop_tun_mode", true}, {"vm_desktop_sys_proxy", false}, {"vm_desktop_mixed_port", "oops"}});
    run(rig.c().init());
    // Not elevated: shown as system proxy mode, while the store keeps the user's choice.
    QVERIFY(!rig.c().tunMode());
    QVERIFY(rig.c().systemProxy());
    // The stored port is the text "oops", so the default of 17890 is used.
    QCOMPARE(rig.c().mixedPort(), 17890);
    QCOMPARE(rig.storedPrefs().value("vm_desktop_tun_mode"), QJsonValue(true));
    QCOMPARE(messageOf(failureOf(rig.c().setTunMode(true))),
             QStringLiteral("TUN 虚拟网卡模式需要管理员权限，请右键「以管理员身份运行」Velmora"));
    // The nearest values outside the range: 1024 - 1 and 65535 + 1. The port must stay as it was
    // after both, and the two limits themselves are accepted below.
    for (int bad : {1023, 65536}) {
      QCOMPARE(messageOf(failureOf(rig.c().setMixedPort(bad))), QStringLiteral("代理端口需在 1024–65535 之间"));
    }
    QCOMPARE(rig.c().mixedPort(), 17890);
    run(rig.c().setMixedPort(1024));
    run(rig.c().setMixedPort(65535));
    QCOMPARE(rig.storedPrefs().value("vm_desktop_mixed_port").toInt(), 65535);
    run(rig.c().setCloseToTray(false));
    // The first call came from init() with the default true, the second comes from this change.
    QVERIFY(waitUntil([&] { return rig.shellArgs("setMinimizeToTrayOnClose").size() == 2; }));
    QCOMPARE(rig.shellArgs("setMinimizeToTrayOnClose").last(), QVariant(QVariantMap{{"enabled", false}}));
    run(rig.c().setAutostart(true));
    QVERIFY(rig.c().autostartEnabled());
    // The daemon keeps the autostart state, so no copy may appear in the preferences that could
    // disagree with it.
    QVERIFY(!rig.storedPrefs().contains("vm_autostart"));
  }

  // Checks how site entries are normalized and how the invitation texts are built from the partner
  // data.
  void customSitesAndInvitations() {
    service_->state({{"growth", QJsonObject{{"partner", QJsonObject{{"is_partner", true},
                                                                    {"invite_code", "P 1/x"},
                                                                    {"discount_percent", 0}}}}}});
    Rig rig(service_->origin());
    rig.initAndSignIn();
    // Seven sites are enough to see the colours start again: index 6 gets the same colour as index
    // 0. The spaces around name and address must be trimmed away.
    for (int i = 0; i < 7; ++i)
      run(rig.c().addCustomSite(QStringLiteral(" github%1 ").arg(i), QStringLiteral(" github.com ")));
    const QList<QuickSite> sites = rig.c().customSites();
    QCOMPARE(sites.first().shortLabel, QStringLiteral("GI"));
    QCOMPARE(sites.first().name, QStringLiteral("github0"));
    QCOMPARE(sites.first().url, QStringLiteral("https://github.com"));
    QCOMPARE(sites.first().colorValue, 0xFFF97316u);
    QCOMPARE(sites.at(1).colorValue, 0xFF10B981u);
    QCOMPARE(sites.at(6).colorValue, 0xFFF97316u);
    QSet<QString> ids;
    for (const QuickSite& s : sites) ids.insert(s.id);
    QCOMPARE(ids.size(), 7);  // distinct even when added within one millisecond
    run(rig.c().removeCustomSite(sites.at(3).id));
    QCOMPARE(decodeQuickSites(rig.storedPrefs().value("vm_custom_sites").toString()).size(), 6);

    // The code goes into a query, so it is percent-encoded: the space becomes %20 and the slash
    // %2F.
    QCOMPARE(run(rig.c().inviteLink()), service_->origin() + QStringLiteral("/?code=P%201%2Fx"));
    const QString share = run(rig.c().inviteShareText());
    // A discount of 0 selects the general gift text in place of one that names a percentage.
    QVERIFY(share.contains(QStringLiteral("🎟️ 注册即赠 9 折「LUMO邀请函」")));
    QVERIFY2(
        share.endsWith(QStringLiteral("👉 专属直达链接：") + service_->origin() + QStringLiteral("/?code=P%201%2Fx")),
        qPrintable(share));
    // The partner code comes with the growth data, so building a link leaves the invite code cache
    // empty.
    QVERIFY(!rig.c().inviteCodeCache());
    // The discount arrives as text this time, and "15" must count as the number 15.
    service_->state({{"growth", QJsonObject{{"partner", QJsonObject{{"is_partner", true},
                                                                    {"invite_code", "P 1/x"},
                                                                    {"discount_percent", "15"}}}}}});
    run(rig.c().refreshAccount(true));
    QVERIFY(run(rig.c().inviteShareText())
                .contains(QStringLiteral("🎟️ 填写专属码 P 1/x，首单选购正式套餐自动立减 15%！\n")));

    const CheckinResult first = run(rig.c().checkIn());
    QCOMPARE(first.streakDays, 4);
    QVERIFY(!rig.c().checkingIn());
  }

  // The flag is set as soon as checkIn() is called, before the answer comes, so a second call
  // fails at once and is not queued. It has to be cleared when the first one ends.
  void concurrentCheckInIsRefused() {
    service_->state({{"delayMs", 200}});
    Rig rig(service_->origin());
    rig.initAndSignIn();
    auto first = rig.c().checkIn();
    QVERIFY(rig.c().checkingIn());
    QCOMPARE(messageOf(failureOf(rig.c().checkIn())), QStringLiteral("正在抽取随机流量，请稍候..."));
    run(std::move(first));
    QVERIFY(!rig.c().checkingIn());
  }

  void tunChangeRestoredWhenReconnectFails() {
    // The fake reads both variables when it starts, which happens in initAndSignIn(). They are
    // removed right after that: the running daemon keeps its values, and daemons of later tests do
    // not inherit them.
    qputenv("VELMORA_FAKE_CORE_ADMIN", "1");
    qputenv("VELMORA_FAKE_CORE_QUIRKS", "tun-start-fails");
    Rig rig(service_->origin());
    rig.initAndSignIn();
    qunsetenv("VELMORA_FAKE_CORE_ADMIN");
    qunsetenv("VELMORA_FAKE_CORE_QUIRKS");
    QVERIFY(rig.c().isAdmin());
    QVERIFY(run(rig.c().connect()));
    // Turning TUN on while connected restarts the connection. The daemon refuses that start, and
    // its error text is passed on to the caller.
    QCOMPARE(messageOf(failureOf(rig.c().setTunMode(true))), QStringLiteral("start tun: device busy"));
    QVERIFY(!rig.c().tunMode());
    QCOMPARE(rig.storedPrefs().value("vm_desktop_tun_mode"), QJsonValue(false));
    QCOMPARE(rig.c().status(), Status::Disconnected);
    // The last start did ask for TUN, so the failure came from the daemon, and no further start
    // without TUN was tried after it.
    QVERIFY(journalPath(rig.journal, "/start").last().value("body").toObject().value("enableTun").toBool());
  }

  // A sync while disconnected derives the node list again from the new file; while connected it
  // restarts the connection with it.
  void syncSubscriptionRederivesOrRestarts() {
    Rig rig(service_->origin());
    run(rig.c().init());
    QCOMPARE(messageOf(failureOf(rig.c().syncSubscription())), QStringLiteral("暂未获取到订阅地址，请重新登录"));
    run(rig.c().login(kDemoEmail, kDemoPassword));
    // One node and one select group, so that the result cannot be mistaken for the sample
    // subscription.
    const QString smaller = QStringLiteral(
        "proxies:\n  - {name: 新加坡 09, type: vless}\nproxy-groups:\n  - name: Proxy\n    type: select\n    proxies: "
        "[新加坡 09]\n");
    // The download after the login must be finished first, or it could still be running when the
    // new content is put in place.
    QVERIFY(waitUntil([&] { return !rig.c().nodes().isEmpty(); }));
    service_->state({{"subscriptionBody", smaller}});
    const std::exception_ptr sync = failureOf(rig.c().syncSubscription());
    QVERIFY2(!sync, qPrintable(messageOf(sync)));
    // The file names one node, and the derived list puts it at index 1, behind a leading entry.
    QCOMPARE(rig.c().nodes().size(), 2);
    QCOMPARE(rig.c().nodes().at(1).name, QStringLiteral("新加坡 09"));
    QCOMPARE(rig.storedPrefs().value("vm_cached_yaml").toString(), smaller);
    const std::exception_ptr connected = failureOf(rig.c().connect());
    QVERIFY2(!connected, qPrintable(messageOf(connected)));
    const qsizetype starts = journalPath(rig.journal, "/start").size();
    const std::exception_ptr restart = failureOf(rig.c().syncSubscription());
    QVERIFY2(!restart, qPrintable(messageOf(restart)));
    QCOMPARE(rig.c().status(), Status::Connected);
    QCOMPARE(journalPath(rig.journal, "/start").size(), starts + 1);
    // The new file has a single select group, so the daemon reports that one in place of the
    // sample's.
    QCOMPARE(rig.c().primaryGroup(), QStringLiteral("Proxy"));
  }

  void realDaemonFlow() {
#ifndef VELMORA_REAL_CORE_BIN
    QSKIP("velmora-core is not part of this build");
#else
    // Set before the Rig is built, so that init() launches the real daemon. The next init() slot
    // would switch back to the fake.
    qputenv("VELMORA_CORE_PATH", VELMORA_REAL_CORE_BIN);
    Rig rig(service_->origin());
    rig.initAndSignIn();
    QVERIFY(rig.c().initialized());
    QVERIFY(rig.c().core().launcher().hasLiveDaemon());
    // Connecting through the real engine is the real-daemon suite's job (its nodes and
    // resolvers stay on this machine; this rig's sample subscription does not).
    const qint64 pid = rig.daemonPid();
    run(rig.c().quit());
    QVERIFY(waitUntil([pid] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
#endif
  }
};

// Runs the tests with a QCoreApplication, so no display is needed. The include below is required
// because a class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(ControllerTest)
#include "controller_test.moc"
