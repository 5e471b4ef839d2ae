// CoreLauncher and CoreClient against real child processes: small scripts that behave like
// broken daemons, the fake daemon, and velmora-core itself where it is built.
#include <csignal>

#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/core_client.h"
#include "app/core/core_launcher.h"
#include "test_support.h"

using namespace velmora::app;
using namespace velmora::app::test;
using namespace std::chrono_literals;

namespace {

// Signal 0 delivers nothing and just asks whether the pid can be signalled. A child that has
// exited but has not been reaped still counts as present, so callers poll this with waitUntil
// instead of checking once.
bool processGone(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0; }

}  // namespace

// Each slot first picks a core executable through the process environment, then drives a launcher
// or client against it. Environment values are copied into a child when it starts, so they have to
// be set before the first call that launches a daemon.
class LauncherTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  QString journal_;
  // Raised on each useFakeCore call, so every fake-daemon test gets a journal file of its own and
  // launch or request counts start from nothing.
  int journalSerial_ = 0;

  // Writes an executable shell script into the temporary directory. The shebang is prepended here,
  // so the body holds commands only. The file is closed before it is used, because Linux refuses
  // to execute a file that is still open for writing.
  QString script(const QString& name, const QByteArray& body) {
    const QString path = dir_.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write("#!/bin/sh\n" + body);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }

  void useCore(const QString& path) { qputenv("VELMORA_CORE_PATH", path.toUtf8()); }
  // Points the launcher at the fake daemon and hands it a fresh journal path plus a
  // comma-separated list of quirks. Tests read that journal afterwards to see what the daemon was
  // really sent.
  void useFakeCore(const QByteArray& quirks = {}) {
    useCore(QStringLiteral(VELMORA_FAKE_CORE_BIN));
    journal_ = dir_.filePath(QStringLiteral("journal-%1.jsonl").arg(++journalSerial_));
    qputenv("VELMORA_FAKE_CORE_JOURNAL", journal_.toUtf8());
    qputenv("VELMORA_FAKE_CORE_QUIRKS", quirks);
    qputenv("VELMORA_FAKE_CORE_DELAY_MS", "50");
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // Moves the data directory under the temporary one, so the core home that the launcher
    // resolves never lies in the user's own data.
    qputenv("XDG_DATA_HOME", dir_.filePath("data").toUtf8());
    qunsetenv("VELMORA_FAKE_CORE_IGNORE_SHUTDOWN");
  }
  // Runs after each test, even one that returned early on a failed check, so a quirk or an ignored
  // shutdown cannot leak into the next daemon.
  void cleanup() {
    qunsetenv("VELMORA_FAKE_CORE_IGNORE_SHUTDOWN");
    qunsetenv("VELMORA_FAKE_CORE_QUIRKS");
  }

  // The first five lines must all be passed over: plain text, a JSON array, ready false, ready as
  // a string, and broken JSON. The sixth is accepted despite its leading spaces, and the valid
  // banner with port 5353 after it comes too late to count.
  void bannerAfterOtherLines() {
    useCore(script(
        "chatty.sh",
        "echo 'time=2026 level=info msg=\"starting\"'\n"
        "echo '[1,2,3]'\n"
        "echo '{\"ready\":false,\"port\":11,\"token\":\"no\"}'\n"
        "echo '{\"ready\":\"true\",\"port\":12,\"token\":\"no\"}'\n"
        "echo '{not json'\n"
        "echo '   {\"ready\":true,\"port\":4242,\"token\":\"tok-1\",\"isAdmin\":true,\"autostartEnabled\":\"yes\"}'\n"
        "echo '{\"ready\":true,\"port\":5353,\"token\":\"later\"}'\n"
        "while true; do echo still-talking; sleep 0.05; done\n"));
    CoreLauncher launcher;
    run(launcher.ensureStarted());
    QCOMPARE(launcher.port(), std::optional<int>(4242));
    QCOMPARE(launcher.token(), QStringLiteral("tok-1"));
    QVERIFY(launcher.isAdmin());
    // The banner carries the string "yes" here, and anything but a JSON true reads as false.
    QVERIFY(!launcher.autostartEnabled());
    QTest::qWait(200);  // later lines must not disturb the handshake
    QCOMPARE(launcher.port(), std::optional<int>(4242));
    QVERIFY(launcher.hasLiveDaemon());
    // The spy is attached before terminate so that the exit signal cannot be missed.
    QSignalSpy exited(&launcher, &CoreLauncher::daemonExited);
    launcher.terminate();
    QVERIFY(exited.wait(5000));
    QVERIFY(!launcher.hasLiveDaemon());
    QVERIFY(!launcher.port());
  }

  void diesBeforeBanner() {
    // 100 lines of 100 characters; about 4,000 characters are kept, whole lines, no breaks.
    useCore(script("dies.sh",
                   "i=0; while [ $i -lt 100 ]; do printf '%0100d\\n' $i >&2; i=$((i+1)); done\n"
                   "exit 3\n"));
    CoreLauncher launcher;
    const std::exception_ptr e = failureOf(launcher.ensureStarted());
    QString expected = QStringLiteral("加速核心启动异常退出 (code=3): ");
    // Rebuilds the kept text: number i padded to 100 digits, so 7 becomes 99 zeros and a 7. Forty
    // such lines make 4,000 characters, and counting from 0 shows that the start of the output is
    // kept, not its end.
    for (int i = 0; i < 40; ++i) expected += QStringLiteral("%1").arg(i, 100, 10, QLatin1Char('0'));
    QCOMPARE(messageOf(e), expected);
    QVERIFY(!launcher.hasProcess());
  }

  void handshakeWithoutPort() {
    // The shell puts its own pid into the banner, and exec keeps that pid for sleep. The 30
    // seconds outlast the 5 second wait below, so the process can only vanish in time if the
    // launcher ends it.
    useCore(
        script("port0.sh",
               "echo \"{\\\"ready\\\":true,\\\"port\\\":0,\\\"token\\\":\\\"t\\\",\\\"pid\\\":$$}\"\nexec sleep 30\n"));
    CoreLauncher launcher;
    const std::exception_ptr e = failureOf(launcher.ensureStarted());
    const QString message = messageOf(e);
    QVERIFY2(message.startsWith(QStringLiteral("加速核心握手返回异常：{")), qPrintable(message));
    // The error quotes the banner, so the pid is parsed from the first brace onwards. A missing
    // field would give 0, which kill takes to mean the whole process group, hence the check that
    // follows.
    const qint64 pid =
        QJsonDocument::fromJson(message.mid(message.indexOf(u'{')).toUtf8()).object().value("pid").toInteger();
    QVERIFY(pid > 0);
    QVERIFY(waitUntil([pid] { return processGone(pid); }, 5s));
    QVERIFY(!launcher.hasLiveDaemon());
    QCOMPARE(CoreError(QStringLiteral("x")).text(), QStringLiteral("Exception: x"));
  }

  void bannerTimeout() {
    // The process prints a line that is no banner and then stays alive beyond the launcher's own
    // limit. If it ended sooner, the launcher would report an early exit instead of a timeout.
    useCore(script("silent.sh", "echo 'no banner here'\nexec sleep 60\n"));
    CoreLauncher launcher;
    const std::exception_ptr e = failureOf(launcher.ensureStarted());
    QCOMPARE(messageOf(e),
             QStringLiteral("启动加速核心超时，请检查杀毒软件是否拦截 ") + CoreLauncher::coreExecutableName());
  }

  void executableSearch() {
    const QString appDir = QCoreApplication::applicationDirPath();
    useCore(dir_.filePath("missing-core"));
    const QString next = appDir + u'/' + CoreLauncher::coreExecutableName();
    // A precondition: with a real file at this path the search would succeed and the not-found
    // message could not be tested.
    QVERIFY2(!QFile::exists(next), "a core executable is already next to the test");
    try {
      CoreLauncher::findCoreExecutable();
      QFAIL("found a core executable that does not exist");
    } catch (const CoreError& e) {
      QCOMPARE(e.message(), QStringLiteral("未找到加速核心文件 ") + CoreLauncher::coreExecutableName() +
                                QStringLiteral("，请确认安装目录完整（已查找：") + appDir + QStringLiteral("）"));
    }
    // A missing environment value falls through to the file next to the application.
    QVERIFY(QFile::link(QStringLiteral(VELMORA_FAKE_CORE_BIN), next));
    const QString found = CoreLauncher::findCoreExecutable();
    // Removed before the comparison, since a failed check returns at once and would leave the link
    // behind for later tests and runs.
    QFile::remove(next);
    QCOMPARE(found, next);
    // A directory of that name is not the executable.
    useCore(dir_.path());
    // The link is gone by now, so once the directory is rejected the search has nothing left and
    // must throw.
    QVERIFY_THROWS_EXCEPTION(CoreError, CoreLauncher::findCoreExecutable());
    // A file that cannot be run fails with the platform's own process-start error.
    QFile plain(dir_.filePath("not-executable"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("data");
    plain.close();
    useCore(plain.fileName());
    CoreLauncher launcher;
    const std::exception_ptr e = failureOf(launcher.ensureStarted());
    // Rethrowing a null exception_ptr is undefined, so this check has to come before the type
    // check. The search itself accepts the file, and the error arises when the process is started.
    QVERIFY(e);
    QVERIFY_THROWS_EXCEPTION(PlatformError, std::rethrow_exception(e));
    QVERIFY(!messageOf(e).isEmpty());
  }

  void launchArgumentsAndConcurrentStarts() {
    useFakeCore();
    CoreClient client;
    // Two requests before any daemon runs: one process serves both.
    auto first = client.health();
    auto second = client.health();
    const CoreHealth a = run(std::move(first));
    const CoreHealth b = run(std::move(second));
    QVERIFY(!a.running && !b.running);
    QCOMPARE(journalLaunches(journal_), 1);

    const QJsonObject launch = readJournal(journal_).first();
    const QStringList args = launch.value("args").toVariant().toStringList();
    const QString home = run(CoreLauncher::resolveCoreHome());
    // Port 0 asks the system for any free port, which is why the real one has to come back through
    // the banner.
    QCOMPARE(args, (QStringList{"--listen", "127.0.0.1:0", "--home", home, "--parent-pid",
                                QString::number(QCoreApplication::applicationPid()), "--app-exe",
                                QCoreApplication::applicationFilePath()}));
    QVERIFY(home.startsWith(dir_.filePath("data")));
    QVERIFY(home.endsWith(QStringLiteral("/core")));
    run(client.shutdown());
  }

  void requestsAndCachedStatus() {
    useFakeCore("start-no-port,delay-no-field,traffic-no-port,mode-empty-error");
    CoreClient client;
    QVERIFY(!run(client.isRunning()));  // does not start anything
    run(client.stop());                 // nor does a stop with no daemon
    // The journal does not exist yet, which shows that neither call above launched a daemon.
    QVERIFY(!QFile::exists(journal_));
    QCOMPARE(client.traffic(), TrafficSample{});

    QVERIFY(run(client.ensureReady()));
    CoreStartOptions tun;
    tun.configYaml = QStringLiteral("proxies: []\n");
    tun.enableTun = true;
    // The missing administrator rights turn into an exception, and the cached state must stay not
    // running afterwards.
    QCOMPARE(messageOf(failureOf(client.start(tun))),
             QStringLiteral("TUN 虚拟网卡模式需要管理员权限，请右键「以管理员身份运行」Velmora或改用系统代理模式"));
    QVERIFY(!client.running());
    QFile yaml(QStringLiteral(VELMORA_SAMPLE_SUBSCRIPTION));
    QVERIFY(yaml.open(QIODevice::ReadOnly));
    CoreStartOptions options;
    options.configYaml = QString::fromUtf8(yaml.readAll());
    options.mixedPort = 18123;
    options.selectedNode = QStringLiteral("日本 01");
    run(client.start(options));
    QVERIFY(client.running());
    QCOMPARE(client.mixedPort(), 18123);  // the answer had no port
    QVERIFY(client.sysProxyEnabled());
    QVERIFY(client.trafficPollActive());
    const QJsonObject startBody = journalPath(journal_, "/start").last().value("body").toObject();
    QCOMPARE(startBody.value("homeDir").toString(), run(CoreLauncher::resolveCoreHome()));
    // The test set neither the system proxy nor the mode, so this line and the next pin down the
    // defaults of CoreStartOptions: true and "rule".
    QCOMPARE(startBody.value("enableSystemProxy"), QJsonValue(true));
    QCOMPARE(startBody.value("mode").toString(), QStringLiteral("rule"));
    QCOMPARE(startBody.value("selectedNode").toString(), QStringLiteral("日本 01"));
    QCOMPARE(startBody.value("configYaml").toString(), options.configYaml);

    QSignalSpy samples(&client, &CoreClient::trafficChanged);
    QVERIFY(samples.wait(3000));
    QVERIFY(client.traffic().running);
    QCOMPARE(client.traffic().down, 5000);
    QCOMPARE(client.mixedPort(), 18123);  // a traffic answer without a port keeps it

    const ProxiesSnapshot snap = run(client.getProxies());
    QCOMPARE(snap.primaryGroup, QStringLiteral("🚀 节点选择"));
    QCOMPARE(snap.selected, QStringLiteral("日本 01"));
    QCOMPARE(snap.nodes.size(), 10);
    QCOMPARE(snap.nodes.first().delay, 65535);
    QCOMPARE(run(client.testDelay(QStringLiteral("香港 01"))), -1);  // no "delay" in the answer

    // The quirk leaves the error text empty, so the message falls back to the HTTP status.
    QCOMPARE(messageOf(failureOf(client.setMode("global"))), QStringLiteral("核心请求失败 (HTTP 500)"));
    // The false argument sends the request without credentials. The daemon refuses it, yet it
    // still lands in the journal under /stop.
    QCOMPARE(messageOf(failureOf(client.request("POST", "/stop", false))), QStringLiteral("unauthorized"));
    QCOMPARE(messageOf(failureOf(client.selectProxy("", "不存在"))), QStringLiteral("proxy not exist"));

    run(client.stop());
    QVERIFY(!client.running());
    QCOMPARE(client.mixedPort(), 0);
    QVERIFY(!client.trafficPollActive());
    QCOMPARE(client.traffic(), TrafficSample{});
    const auto stops = journalPath(journal_, "/stop");
    // Counts authorised entries only, because the refused request above is listed too. The early
    // stop without a daemon left no entry, so exactly one remains.
    QCOMPARE(std::count_if(stops.cbegin(), stops.cend(), [](const QJsonObject& e) { return e.value("auth").toBool(); }),
             1);
    run(client.shutdown());
  }

  void trafficTicksDoNotWaitForEachOther() {
    useFakeCore("traffic-slow");  // every answer takes 2.5 s
    CoreClient client;
    CoreStartOptions options;
    options.configYaml = QStringLiteral("proxies: []\n");
    run(client.start(options));
    // Gives the highest number of traffic requests that the daemon saw open at the same moment. A
    // value of 2 means that a new poll went out while an earlier one was still unanswered.
    auto maxInflight = [this] {
      int most = 0;
      for (const QJsonObject& e : readJournal(journal_)) {
        if (e.value("event").toString() == "traffic") most = std::max(most, e.value("inflight").toInt());
      }
      return most;
    };
    QVERIFY(waitUntil([&] { return maxInflight() >= 2; }, 10s));
    QSignalSpy samples(&client, &CoreClient::trafficChanged);
    QVERIFY(samples.wait(5000));  // slow answers still arrive and publish
    QVERIFY(samples.last().first().value<TrafficSample>().running);
    run(client.shutdown());
  }

  void killedDaemonIsReplaced() {
    useFakeCore();
    CoreClient client;
    run(client.health());
    // Port, token and pid are copied before the kill, because the launcher drops the old handshake
    // when the process ends.
    const int oldPort = *client.launcher().port();
    const QString oldToken = client.launcher().token();
    const qint64 pid = client.launcher().process()->processId();
    QSignalSpy samples(&client, &CoreClient::trafficChanged);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    QVERIFY(samples.wait(5000));
    // The loss of the daemon is published as an empty sample, so listeners do not keep showing the
    // last speeds.
    QCOMPARE(samples.last().first().value<TrafficSample>(), TrafficSample{});
    QVERIFY(!client.launcher().hasLiveDaemon());
    run(client.health());  // the next request starts a new daemon
    QCOMPARE(journalLaunches(journal_), 2);
    QVERIFY(client.launcher().port() != std::optional<int>(oldPort) || client.launcher().token() != oldToken);
    // The system may hand out the same port twice, so the token is what proves that this is a new
    // daemon.
    QVERIFY(client.launcher().token() != oldToken);
    run(client.shutdown());
  }

  void shutdownOfADaemonThatStays() {
    useFakeCore();
    qputenv("VELMORA_FAKE_CORE_IGNORE_SHUTDOWN", "1");
    CoreClient client;
    run(client.health());
    const qint64 pid = client.launcher().process()->processId();
    QElapsedTimer t;
    t.start();
    run(client.shutdown());
    // The client gives the daemon about two seconds to leave before it ends the process itself.
    // The bound sits slightly lower to allow for timer slack.
    QVERIFY(t.elapsed() >= 1900);
    QVERIFY(!client.launcher().hasProcess());
    QVERIFY(waitUntil([pid] { return processGone(pid); }, 5s));
    // The stubborn daemon is asked once, and the request is not repeated during the wait.
    QCOMPARE(journalPath(journal_, "/shutdown").size(), 1);
  }

  void realDaemon() {
#ifndef VELMORA_REAL_CORE_BIN
    QSKIP("velmora-core is not part of this build");
#else
    useCore(QStringLiteral(VELMORA_REAL_CORE_BIN));
    CoreClient client;
    const CoreHealth health = run(client.health());
    QVERIFY(!health.running);
    // An empty optional compares less than any number, so this also checks that a port is present.
    QVERIFY(client.launcher().port() > 0);
    QCOMPARE(client.launcher().token().size(), 48);
    QCOMPARE(client.mixedPort(), 0);

    const QJsonObject empty = run(client.request("GET", "/prefs"));
    QVERIFY(empty.isEmpty());
    const QJsonObject stored{{"vm_probe", "值"}};
    run(client.request("POST", "/prefs", true, 15s, stored));
    QCOMPARE(run(client.request("GET", "/prefs")), stored);
    QCOMPARE(messageOf(failureOf(client.request("POST", "/stop", false))), QStringLiteral("unauthorized"));
    run(client.stop());

    CoreStartOptions tun;
    tun.configYaml = QStringLiteral("proxies: []\n");
    tun.enableTun = true;
    // When the tests run with administrator rights the TUN start would not be refused for lack of
    // them, so the check is skipped.
    if (!client.launcher().isAdmin()) {
      QCOMPARE(messageOf(failureOf(client.start(tun))),
               QStringLiteral("TUN 虚拟网卡模式需要管理员权限，请右键「以管理员身份运行」Velmora或改用系统代理模式"));
    }
    CoreStartOptions broken;
    // The bracket is never closed, which makes the YAML invalid and forces the start to fail. The
    // system proxy is switched off so that the machine's settings stay out of this case.
    broken.configYaml = QStringLiteral("proxies: [\n");
    broken.enableSystemProxy = false;
    const std::exception_ptr e = failureOf(client.start(broken));
    QVERIFY(e);
    QVERIFY(!messageOf(e).isEmpty());
    QVERIFY(!client.running());

    // Read before shutdown, after which the launcher no longer holds a process to ask.
    const qint64 pid = client.launcher().process()->processId();
    run(client.shutdown());
    QVERIFY(waitUntil([pid] { return processGone(pid); }, 5s));
#endif
  }
};

// Supplies a QCoreApplication, so signals, timers and child processes work without a display.
QTEST_GUILESS_MAIN(LauncherTest)
#include "launcher_test.moc"
