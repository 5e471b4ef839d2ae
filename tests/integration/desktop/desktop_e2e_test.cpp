// The whole client on a virtual display with a tray host, used as a user would: signing in
// with the demo account, connecting, browsing a local page through the system proxy port
// and through the demo's real nodes (each node's server counts what it carried), the speed
// row, closing to the tray and quitting from the tray menu. Every step is input events into
// the shell's window or tray icon; afterwards the system proxy values are the ones from
// before and no process of the client, the daemon or the demo is left.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "tests/integration/desktop/desktop_driver.h"

using namespace Qt::Literals::StringLiterals;
using velmora::testing::Desktop;

namespace {

// A zombie counts as ended, since it only waits to be reaped. The process name stands in
// parentheses and may itself contain spaces or ")", so the state is read after the last one: "812
// (a) b) Z 1" leaves "Z 1".
bool alive(qint64 pid) {
  QFile stat(u"/proc/%1/stat"_s.arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QString line = QString::fromLatin1(stat.readAll());
  return !line.mid(line.lastIndexOf(u')') + 2).startsWith(u'Z');
}

// Every process below `pid`.
QList<qint64> descendants(qint64 pid) {
  QList<qint64> out;
  QDir tasks(u"/proc/%1/task"_s.arg(pid));
  // The kernel lists children under the thread that created them, so looking at the main thread
  // alone would lose those started from others.
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile children(tasks.filePath(task + u"/children"_s));
    if (!children.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& child : children.readAll().split(' ')) {
      // The list ends with a space, which leaves an empty last piece after the split.
      if (child.trimmed().isEmpty()) continue;
      const qint64 c = child.trimmed().toLongLong();
      // A parent comes before its own children. The result is a snapshot: processes started later
      // are not in it, and nothing can be found through a parent that has already gone.
      out << c << descendants(c);
    }
  }
  return out;
}

// Does nothing for a process that has ended or was never started, so cleanup can call it after a
// setup that failed halfway. The eight seconds leave room for an orderly exit before the kill.
void endChild(QProcess& p) {
  if (p.state() == QProcess::NotRunning) return;
  p.terminate();
  if (!p.waitForFinished(8000)) {
    p.kill();
    p.waitForFinished(2000);
  }
}

}  // namespace

// The slots form one session and Qt Test runs them in the order they are declared: signing in,
// connecting, loading pages, closing, quitting. Later ones use what earlier ones left behind, such
// as the port found on connecting and the list of client processes, so they cannot be reordered or
// run singly.
class DesktopE2eTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  // Members are destroyed in reverse order, so the processes below go before the display they use,
  // and the temporary directory above goes last.
  Desktop desktop_;
  QProcess demo_, web_, shell_;
  // The first line the demo prints, as JSON: its origin, the account, the node names and the path
  // of the statistics file.
  QJsonObject ready_;
  int webPort_ = 0;
  // Zero until the connect slot reads it from the system proxy value.
  int mixedPort_ = 0;
  // Both lists are recorded while the parents still run, because the process tree can no longer be
  // walked from a parent that has ended.
  QList<qint64> demoProcesses_, clientProcesses_;
  QMap<QString, QString> proxyBefore_;

  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"DISPLAY"_s, desktop_.display());
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    env.insert(u"XDG_CONFIG_HOME"_s, dir_.filePath(u"config"_s));
    env.insert(u"XDG_DATA_HOME"_s, dir_.filePath(u"data"_s));
    // The test's own process id makes the key differ between runs that overlap.
    env.insert(u"VELMORA_INSTANCE_KEY"_s, u"velmora-e2e-%1"_s.arg(QCoreApplication::applicationPid()));
    env.insert(u"VELMORA_CORE_PATH"_s, QStringLiteral(VELMORA_CORE_BIN));
    // Proxy variables from the developer's session would otherwise be inherited by the client and
    // could divert its requests.
    env.remove(u"http_proxy"_s);
    env.remove(u"https_proxy"_s);
    return env;
  }

  // The values of the per-user Internet Settings key the daemon points at the engine.
  QMap<QString, QString> proxySettings() const {
    // Read from disk at each call, so it can be polled. A line counts only with three
    // tab-separated fields: "dword\tProxyEnable\t1" gives ProxyEnable = 1, while the two-field
    // "key" line is passed over. Without a readable file the map is empty.
    QMap<QString, QString> values;
    QDir registry(dir_.filePath(u"config/Velmora/registry"_s));
    for (const QString& name : registry.entryList({u"*.key"_s}, QDir::Files)) {
      QFile file(registry.filePath(name));
      if (!file.open(QIODevice::ReadOnly)) continue;
      const QString text = QString::fromUtf8(file.readAll());
      // The key is recognised by the file's content, so the encoding of file names does not matter
      // here.
      if (!text.contains(u"Internet Settings"_s)) continue;
      for (const QString& line : text.split(u'\n')) {
        const QStringList f = line.split(u'\t');
        if (f.size() == 3 && (f[1] == u"ProxyEnable"_s || f[1] == u"ProxyServer"_s || f[1] == u"ProxyOverride"_s))
          values.insert(f[1], f[2]);
      }
    }
    return values;
  }

  QJsonObject nodeStats() const {
    QFile file(ready_.value(u"nodeStats"_s).toString());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
  }
  // Streams the nodes' servers carried to the web target (by name or address), all nodes
  // or one; the delay tests' streams go elsewhere.
  int carried(const QString& node = {}) const {
    const QString port = u":%1"_s.arg(webPort_);
    int sum = 0;
    const QJsonObject stats = nodeStats();
    for (auto it = stats.begin(); it != stats.end(); ++it) {
      if (!node.isEmpty() && it.key() != node) continue;
      const QJsonObject targets = it.value().toObject().value(u"targets"_s).toObject();
      for (auto t = targets.begin(); t != targets.end(); ++t)
        if (t.key().endsWith(port)) sum += t.value().toInt();
    }
    return sum;
  }

  // curl through the mixed port; the body, or empty on failure.
  QByteArray fetch(const QString& url, const QStringList& extra = {}) const {
    // curl gives up after 20 seconds, before the 30 allowed here, so a stalled transfer normally
    // ends by curl's own timeout. An HTTP error status is no failure to curl without its -f
    // option, so the body is what callers must compare.
    QProcess curl;
    curl.start(
        u"curl"_s,
        QStringList{u"-s"_s, u"-m"_s, u"20"_s, u"-x"_s, u"http://127.0.0.1:%1"_s.arg(mixedPort_)} + extra << url);
    if (!curl.waitForFinished(30000) || curl.exitCode() != 0) return {};
    return curl.readAllStandardOutput();
  }

  QString webUrl(const QString& host, const QString& path) const {
    return u"http://%1:%2%3"_s.arg(host).arg(webPort_).arg(path);
  }

 private slots:
  // The order matters: the shell's environment needs the display and the demo's origin, and the
  // proxy settings must be on disk before the shell starts.
  void initTestCase() {
    QVERIFY(dir_.isValid());
    const QString why = desktop_.start();
    QVERIFY2(why.isEmpty(), qPrintable(why));

    // Asks the kernel to send SIGTERM to the child when its parent dies, so a crash of the test
    // does not leave it running. It is set after the fork and stays in force across the exec.
    demo_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    demo_.start(QStringLiteral(VELMORA_DEMO_SERVICE_BIN), {u"--state"_s, dir_.filePath(u"demo"_s), u"--local-only"_s});
    QVERIFY(demo_.waitForStarted(5000));
    // Data may arrive without its newline, so only a complete line ends the wait; parsing a part
    // of it would fail.
    QVERIFY(Desktop::waitFor(
        [this] { return demo_.canReadLine() || (demo_.waitForReadyRead(100) && demo_.canReadLine()); }, 30000));
    ready_ = QJsonDocument::fromJson(demo_.readLine()).object();
    QVERIFY2(!ready_.value(u"origin"_s).toString().isEmpty(),
             qPrintable(QString::fromLocal8Bit(demo_.readAllStandardError())));
    // Taken after the ready line, as the check below expects the node servers to be running by
    // then.
    demoProcesses_ = descendants(demo_.processId());
    QVERIFY2(!demoProcesses_.isEmpty(), "the demo started no node servers");

    // The local page, and a large file for the speed row.
    QFile page(dir_.filePath(u"web/page.txt"_s));
    QVERIFY(QDir().mkpath(dir_.filePath(u"web"_s)) && page.open(QIODevice::WriteOnly));
    page.write("velmora end-to-end page\n");
    page.close();
    QFile big(dir_.filePath(u"web/big.bin"_s));
    // 256 MiB set by size alone, without writing any data.
    QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(256LL << 20));
    big.close();
    web_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // Port 0 lets the system pick a free one. Python holds back output to a pipe unless -u is
    // given, and the line that names the port would then not arrive in time.
    web_.start(u"python3"_s, {u"-u"_s, u"-m"_s, u"http.server"_s, u"0"_s, u"--bind"_s, u"127.0.0.1"_s, u"--directory"_s,
                              dir_.filePath(u"web"_s)});
    QVERIFY(Desktop::waitFor([this] { return web_.waitForReadyRead(100) || web_.canReadLine(); }, 10000));
    const auto port = QRegularExpression(u"port (\\d+)"_s).match(QString::fromLatin1(web_.readLine()));
    QVERIFY(port.hasMatch());
    webPort_ = port.captured(1).toInt();

    // The user's own proxy settings, which connecting replaces and quitting puts back.
    QDir().mkpath(dir_.filePath(u"config/Velmora/registry"_s));
    // The file is named after the key path in lower case, with %5c for a backslash and %20 for a
    // space.
    QFile own(dir_.filePath(
        u"config/Velmora/registry/software%5cmicrosoft%5cwindows%5ccurrentversion%5cinternet%20settings.key"_s));
    QVERIFY(own.open(QIODevice::WriteOnly));
    own.write(
        "velmora-registry-key 1\nkey\tSoftware\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Internet Settings\n"
        "dword\tProxyEnable\t1\nsz\tProxyServer\t10.20.30.40:3128\nsz\tProxyOverride\tintranet.example;<local>\n");
    own.close();
    // Read back through the same parser as the final comparison. The check on the next line makes
    // sure that it found something; otherwise two empty maps could later pass as restored
    // settings.
    proxyBefore_ = proxySettings();
    QCOMPARE(proxyBefore_.value(u"ProxyServer"_s), u"10.20.30.40:3128"_s);
    QProcessEnvironment env = environment();
    env.insert(u"VELMORA_SERVICE_ORIGIN"_s, ready_.value(u"origin"_s).toString());
    env.insert(u"VELMORA_DELAY_TEST_URL"_s, ready_.value(u"origin"_s).toString() + u"/generate_204"_s);
    env.insert(u"VELMORA_ITEM_MAP"_s, dir_.filePath(u"items.json"_s));
    shell_.setProcessEnvironment(env);
    shell_.setProcessChannelMode(QProcess::ForwardedChannels);
    shell_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    shell_.start(QStringLiteral(VELMORA_SHELL_BIN), {});
    QVERIFY(shell_.waitForStarted(5000));
    // The process id is valid only once the shell has started, so this cannot move above the wait.
    desktop_.attach(shell_.processId(), dir_.filePath(u"items.json"_s));
    QVERIFY2(Desktop::waitFor([this] { return desktop_.windowShown(); }, 20000), "the window did not show");
  }

  void signInWithTheDemoAccount() {
    const QString why = desktop_.signIn(ready_.value(u"email"_s).toString(), ready_.value(u"password"_s).toString());
    QVERIFY2(why.isEmpty(), qPrintable(why));
  }

  void connectPointsTheSystemProxyAtTheEngine() {
    // The daemon runs from signing in on; a connect that ends in the disconnected state
    // without a message is what its exit looks like from the window.
    const QList<qint64> daemon = descendants(shell_.processId());
    // Adds to the failure message below whether a process seen before the click has since ended;
    // empty while all of them are alive.
    const auto daemonGone = [&] {
      for (qint64 pid : daemon)
        if (!alive(pid)) return u"; the daemon %1 has exited"_s.arg(pid);
      return QString();
    };
    const QString why = desktop_.connect();
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY2(
        Desktop::waitFor([this] { return proxySettings().value(u"ProxyServer"_s).startsWith(u"127.0.0.1:"_s); }, 30000),
        "the system proxy was not pointed at the engine");
    QCOMPARE(proxySettings().value(u"ProxyEnable"_s), u"1"_s);
    // Anchored at both ends: the value must be one address and port, not a list of proxies per
    // protocol.
    const auto server =
        QRegularExpression(u"^127\\.0\\.0\\.1:(\\d+)$"_s).match(proxySettings().value(u"ProxyServer"_s));
    QVERIFY2(server.hasMatch(), qPrintable(proxySettings().value(u"ProxyServer"_s)));
    mixedPort_ = server.captured(1).toInt();
    QVERIFY2(Desktop::waitFor([this] { return desktop_.connected(); }, 30000),
             qPrintable(u"the connect button does not say connected; the notice says: "_s +
                        desktop_.text(u"notices"_s) + daemonGone()));
    QCOMPARE(desktop_.text(u"statusText"_s), u"加速保护中"_s);
    // Recorded now for the quit slot, which has to check these processes after the shell itself
    // has gone.
    clientProcesses_ = descendants(shell_.processId());
    QVERIFY2(!clientProcesses_.isEmpty(), "no daemon under the shell");
  }

  void pagesLoadThroughTheProxyPortAndANode() {
    // Loopback goes direct by the rules; the demo routes "localhost" to the selected node.
    QCOMPARE(fetch(webUrl(u"127.0.0.1"_s, u"/page.txt"_s)), QByteArray("velmora end-to-end page\n"));
    // Still zero after a page has loaded, which shows that the loopback request went past the
    // nodes. It holds only while no earlier slot fetches from the web server through one.
    QCOMPARE(carried(), 0);
    QCOMPARE(fetch(webUrl(u"localhost"_s, u"/page.txt"_s)), QByteArray("velmora end-to-end page\n"));
    // The count comes from a file that another process writes and may lag behind the response, so
    // it is polled.
    QVERIFY2(Desktop::waitFor([&] { return carried() == 1; }, 5000), "no node server carried the request");
  }

  void speedRowMoves() {
    QProcess download;
    // At 20 MiB a second the 256 MiB last about 13 seconds, which keeps traffic flowing while the
    // row updates. Without the limit a local transfer could be over before the row shows it.
    download.start(u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"-m"_s, u"30"_s, u"--limit-rate"_s, u"20M"_s, u"-x"_s,
                               u"http://127.0.0.1:%1"_s.arg(mixedPort_), webUrl(u"localhost"_s, u"/big.bin"_s)});
    QVERIFY(download.waitForStarted());
    // The accelerate screen's speed row; the side bar's status card shows the same rate.
    const QString idle = desktop_.text(u"downValue"_s);
    QVERIFY2(!idle.isEmpty(), "the accelerate screen shows no speed row");
    const bool moved = Desktop::waitFor(
        [&] {
          // Differing from the first reading is not enough: a text that starts with "0 " is still
          // no traffic.
          const QString now = desktop_.text(u"downValue"_s);
          return !now.isEmpty() && now != idle && !now.startsWith(u"0 "_s);
        },
        15000);
    // Stopped before the result is checked, because a failing check returns from the slot at once.
    download.kill();
    download.waitForFinished(3000);
    QVERIFY2(moved, qPrintable(u"the download speed stayed at "_s + desktop_.text(u"downValue"_s)));
  }

  void eachNodeCarriesPagesInGlobalMode() {
    // Global mode sends even loopback addresses, which the rules keep direct, to the node.
    const QString why = desktop_.setMode(u"global"_s);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QJsonArray nodes = ready_.value(u"nodes"_s).toArray();
    QVERIFY2(nodes.size() >= 4, "the demo has fewer nodes than its two REALITY and two Hysteria 2 servers");
    for (const QJsonValue& v : nodes) {
      const QString node = v.toString();
      const QString picked = desktop_.pickNode(node);
      QVERIFY2(picked.isEmpty(), qPrintable(picked));
      // The counts add up over the whole run, and the node used for the localhost page already has
      // one. Comparing with the value just before the fetch makes the order of nodes irrelevant:
      // from 1 it must go to 2.
      const int before = carried(node);
      QCOMPARE(fetch(webUrl(u"127.0.0.1"_s, u"/page.txt"_s)), QByteArray("velmora end-to-end page\n"));
      QVERIFY2(Desktop::waitFor([&] { return carried(node) == before + 1; }, 5000),
               qPrintable(node + u" did not carry the page"_s));
    }
    // Returning to rule mode must take loopback addresses off the nodes again, which the unchanged
    // total below shows.
    const QString back = desktop_.setMode(u"rule"_s);
    QVERIFY2(back.isEmpty(), qPrintable(back));
    const int total = carried();
    QCOMPARE(fetch(webUrl(u"127.0.0.1"_s, u"/page.txt"_s)), QByteArray("velmora end-to-end page\n"));
    // That nothing was counted cannot be polled for, so a late count gets this time to show up.
    QTest::qWait(300);
    QCOMPARE(carried(), total);
  }

  void closingHidesToTheTray() {
    QVERIFY2(desktop_.closeWindow(), qPrintable(desktop_.lastError()));
    QVERIFY2(Desktop::waitFor([this] { return !desktop_.windowShown(); }, 10000), "the window is still shown");
    // Time for a wrongly ending shell to exit, and for Qt to notice it, before the state is read.
    QTest::qWait(500);
    QCOMPARE(shell_.state(), QProcess::Running);
  }

  void quittingFromTheTrayRestoresEverything() {
    QVERIFY2(desktop_.trayChoose(Desktop::TrayEntry::Quit), qPrintable(desktop_.lastError()));
    QVERIFY2(shell_.waitForFinished(15000), "the client did not quit");
    QCOMPARE(shell_.exitStatus(), QProcess::NormalExit);
    QCOMPARE(shell_.exitCode(), 0);
    // The daemon and its children may outlive the shell for a moment, so they get five seconds to
    // end.
    QVERIFY(Desktop::waitFor(
        [this] {
          for (qint64 pid : clientProcesses_)
            if (alive(pid)) return false;
          return true;
        },
        5000));
    // Compares all three values with those from before connecting, so a restored server with a
    // changed override would fail too.
    QCOMPARE(proxySettings(), proxyBefore_);
  }

  // Runs after failed slots too. The shell is ended first, since it depends on the demo service.
  void cleanupTestCase() {
    endChild(shell_);
    endChild(demo_);
    endChild(web_);
    // Looks at the processes noted at the start, as ending the demo must also end the node servers
    // below it.
    for (qint64 pid : demoProcesses_) QVERIFY2(!alive(pid), qPrintable(u"demo process %1 is left"_s.arg(pid)));
  }
};

int main(int argc, char** argv) {
  if (const QString missing = Desktop::missingTools(); !missing.isEmpty()) {
    std::printf("skipped: the desktop run needs %s (scripts/deps installs them)\n", qPrintable(missing));
    // 77 is the customary exit code for a skipped test; the test runner has to be set up to read
    // it that way.
    return 77;
  }
  // Needed before the test runs, as QProcess and the waits rely on Qt's event handling.
  QCoreApplication app(argc, argv);
  DesktopE2eTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "desktop_e2e_test.moc"
