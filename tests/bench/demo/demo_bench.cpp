// velmora-demo-bench: the two start-up figures a newcomer feels, each against a baseline
// measured in the same run.
//  1. From starting scripts/run (everything built) to the first frame of the window,
//     against the shell binary started by itself. Goal: under 1 s.
//  2. From the click on the accelerate screen's connect button to the first byte of a page
//     through a VLESS+REALITY+Vision node, against one request on the connected engine.
//     Goal: under 300 ms.
// Then the resident memory of the client, the daemon and the demo while connected and idle
// (xcb platform on Mesa's llvmpipe under Xvfb, or the software scene graph when run with
// QT_QUICK_BACKEND=software).
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "tests/integration/desktop/desktop_driver.h"

using namespace Qt::Literals::StringLiterals;
using velmora::testing::Desktop;

namespace {

// Times the client's start-up and its connect, then prints medians, ratios and resident memory.
// The first part starts the run script and the bare shell in turn, timing each to its first-frame
// line. The second part starts a demo service and a small web server, writes a signed-in profile
// for the shell, and drives its window through connect and disconnect rounds while fetching a page
// through the proxy. The profile has to exist before the shell starts, and the last round leaves
// the client connected so that memory can be read. This constant sets the number of rounds in both
// parts.
constexpr int kRuns = 5;

// Sorts its own copy, so the caller's order stays. Five values give index 2, the true middle; the
// four later connect times also give index 2, the upper of the middle pair. An empty list gives
// -1, the same mark the timing functions use for failure.
qint64 median(QList<qint64> v) {
  std::sort(v.begin(), v.end());
  return v.isEmpty() ? -1 : v[v.size() / 2];
}

// Reads the kernel's own figure: "VmRSS:   5120 kB" is cut after the six-character label, trimmed
// and split, giving 5120. A process that has already gone yields 0, so it adds nothing to a sum.
qint64 residentKiB(qint64 pid) {
  QFile status(u"/proc/%1/status"_s.arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

// Walks the process tree depth first. The kernel lists children under the thread that created
// them, so each thread's directory has to be read; the main thread's list alone could miss some.
// The root pid itself is not in the result.
QList<qint64> descendants(qint64 pid) {
  QList<qint64> out;
  QDir tasks(u"/proc/%1/task"_s.arg(pid));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile children(tasks.filePath(task + u"/children"_s));
    if (!children.open(QIODevice::ReadOnly)) continue;
    // The list is separated by spaces and may end in one; the empty piece converts to 0 and is
    // dropped by the c > 0 test.
    for (const QByteArray& child : children.readAll().split(' '))
      if (const qint64 c = child.trimmed().toLongLong(); c > 0) out << c << descendants(c);
  }
  return out;
}

// Asks politely first, giving the program 8 s to clean up and stop its own children, and kills it
// only after that. A process that never started or has already exited returns at once, so calling
// this twice is harmless.
void end(QProcess& p) {
  if (p.state() == QProcess::NotRunning) return;
  p.terminate();
  if (!p.waitForFinished(8000)) {
    p.kill();
    p.waitForFinished(2000);
  }
}

// Milliseconds from start to the "first-frame" line on the program's output, or -1.
qint64 toFirstFrame(QProcess& p, const QString& program, const QStringList& args) {
  // The clock starts before the launch, so the cost of creating the process is part of the figure.
  QElapsedTimer clock;
  clock.start();
  p.start(program, args);
  if (!p.waitForStarted(5000)) return -1;
  // Ends on the 30 s limit or when the program exits early, both of which give -1. On success the
  // program is left running, and the caller has to end it.
  while (clock.elapsed() < 30000 && p.state() == QProcess::Running) {
    // Waits in 5 ms slices and only when no full line is buffered, so the limit and the process
    // state are checked often.
    if (!p.canReadLine()) p.waitForReadyRead(5);
    while (p.canReadLine())
      if (p.readLine().contains("first-frame")) return clock.elapsed();
  }
  return -1;
}

// A page request through the mixed port on a fresh connection; milliseconds to its first
// byte, or -1 when nothing came back.
qint64 firstByte(int mixedPort, const QByteArray& url, int limitMs) {
  QTcpSocket s;
  QElapsedTimer clock;
  clock.start();
  s.connectToHost(u"127.0.0.1"_s, static_cast<quint16>(mixedPort));
  if (!s.waitForConnected(limitMs)) return -1;
  // A proxy request carries the whole URL in its first line, not just the path. The Host header is
  // the URL's authority, for example localhost:43211, port included.
  s.write("GET " + url + " HTTP/1.1\r\nHost: " + QUrl(QString::fromLatin1(url)).authority().toLatin1() +
          "\r\nConnection: close\r\n\r\n");
  while (clock.elapsed() < limitMs) {
    // Data is looked for before the connection state below, so a reply whose sender has already
    // closed the connection is still read.
    if (s.bytesAvailable() > 0 || s.waitForReadyRead(5)) {
      // Twelve bytes are exactly the length of "HTTP/1.1 200", enough to tell a served page from a
      // proxy's error reply, which counts as -1.
      const QByteArray head = s.read(12);
      return head.startsWith("HTTP/1.1 200") || head.startsWith("HTTP/1.0 200") ? clock.elapsed() : -1;
    }
    if (s.state() != QAbstractSocket::ConnectedState) return -1;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (const QString missing = Desktop::missingTools(); !missing.isEmpty()) {
    std::fprintf(stderr, "velmora-demo-bench needs %s\n", qPrintable(missing));
    // Exit code 2 means a tool is absent; failures once the bench is under way return 1.
    return 2;
  }
  Desktop desktop;
  if (const QString why = desktop.start(); !why.isEmpty()) {
    std::fprintf(stderr, "%s\n", qPrintable(why));
    return 1;
  }
  QTemporaryDir dir;
  QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
  base.insert(u"DISPLAY"_s, desktop.display());
  base.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
  base.insert(u"VELMORA_REPORT_FIRST_FRAME"_s, u"1"_s);
  base.remove(u"http_proxy"_s);
  base.insert(u"VELMORA_DEMO_LOCAL_ONLY"_s, u"1"_s);

  // 1. scripts/run to the first frame, and the shell alone.
  QList<qint64> script, shellAlone;
  // The two programs alternate within a round, so a change in the machine's load tends to touch
  // both medians and not just one side of the ratio.
  for (int i = 0; i < kRuns; ++i) {
    QProcess run;
    QProcessEnvironment env = base;
    run.setProcessEnvironment(env);
    // Runs in the child before the program is loaded. The kernel then sends SIGTERM to the child
    // when the bench dies, even if it is killed and no destructor runs.
    run.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    script << toFirstFrame(run, QStringLiteral(VELMORA_SOURCE_DIR "/scripts/run"),
                           {u"--build"_s, QStringLiteral(VELMORA_BUILD_DIR)});
    end(run);

    QProcess shell;
    // Fresh directories and a key built from the pid and round number keep one round's files and
    // identity out of the next. This is set after the script's run was given its environment, so
    // it affects the shell alone.
    env.insert(u"XDG_CONFIG_HOME"_s, dir.filePath(u"alone%1"_s.arg(i)));
    env.insert(u"XDG_DATA_HOME"_s, dir.filePath(u"alone%1"_s.arg(i)));
    env.insert(u"VELMORA_INSTANCE_KEY"_s, u"velmora-demo-bench-%1-%2"_s.arg(QCoreApplication::applicationPid()).arg(i));
    env.insert(u"VELMORA_CORE_PATH"_s, QStringLiteral(VELMORA_CORE_BIN));
    shell.setProcessEnvironment(env);
    shell.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    shellAlone << toFirstFrame(shell, QStringLiteral(VELMORA_SHELL_BIN), {});
    end(shell);
  }
  const qint64 scriptMs = median(script), shellMs = median(shellAlone);
  std::printf(
      "scripts/run to first frame, median of %d: %lld ms; the shell alone %lld ms; ratio %.2f (goal: under 1000 ms)\n",
      kRuns, static_cast<long long>(scriptMs), static_cast<long long>(shellMs),
      shellMs > 0 ? double(scriptMs) / double(shellMs) : 0.0);

  // 2. The connect click to the first byte through the REALITY node.
  QProcess demo, web, shell;
  demo.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  demo.start(QStringLiteral(VELMORA_DEMO_SERVICE_BIN), {u"--state"_s, dir.filePath(u"demo"_s), u"--local-only"_s});
  demo.waitForReadyRead(30000);
  // The service's first output line is a JSON object with the origin, the login and the path of
  // the node statistics. Bad or absent output parses to an empty object, which the origin check
  // below catches.
  const QJsonObject ready = QJsonDocument::fromJson(demo.readLine()).object();
  const QString origin = ready.value(u"origin"_s).toString();
  if (origin.isEmpty()) {
    std::fprintf(stderr, "the demo service did not start\n");
    return 1;
  }
  QDir().mkpath(dir.filePath(u"web"_s));
  QFile page(dir.filePath(u"web/page.txt"_s));
  page.open(QIODevice::WriteOnly);
  page.write("first byte\n");
  page.close();
  web.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  // Port 0 lets the system pick a free port, and -u turns off Python's buffering so the line
  // naming that port reaches the pipe at once.
  web.start(u"python3"_s, {u"-u"_s, u"-m"_s, u"http.server"_s, u"0"_s, u"--bind"_s, u"127.0.0.1"_s, u"--directory"_s,
                           dir.filePath(u"web"_s)});
  web.waitForReadyRead(10000);
  const int webPort =
      QRegularExpression(u"port (\\d+)"_s).match(QString::fromLatin1(web.readLine())).captured(1).toInt();
  const QByteArray url = "http://localhost:" + QByteArray::number(webPort) + "/page.txt";

  // A returning user: signed in, the REALITY node chosen.
  QNetworkAccessManager nam;
  QNetworkRequest login(QUrl(origin + u"/api/v1/passport/auth/login"_s));
  login.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply = nam.post(
      login, QJsonDocument(QJsonObject{{"email", ready.value(u"email"_s)}, {"password", ready.value(u"password"_s)}})
                 .toJson(QJsonDocument::Compact));
  Desktop::waitFor([reply] { return reply->isFinished(); }, 10000);
  const QString token =
      QJsonDocument::fromJson(reply->readAll()).object().value("data").toObject().value("auth_data").toString();
  // Used both as the node chosen in the preferences and as the key looked up in the node
  // statistics at the end, so the two must stay the same string.
  const QString realityNode = u"香港 01"_s;
  const QString home = dir.filePath(u"client"_s);
  QDir().mkpath(home + u"/Velmora"_s);
  QFile prefs(home + u"/Velmora/prefs.json"_s);
  prefs.open(QIODevice::WriteOnly);
  prefs.write(QJsonDocument(QJsonObject{{"vm_token", token}, {"vm_selected_node", realityNode}}).toJson());
  prefs.close();

  QProcessEnvironment env = base;
  // Both directories point at the one holding the preferences just written; the registry files
  // read by mixedPort are looked for under it too.
  env.insert(u"XDG_CONFIG_HOME"_s, home);
  env.insert(u"XDG_DATA_HOME"_s, home);
  env.insert(u"VELMORA_INSTANCE_KEY"_s, u"velmora-demo-bench-%1"_s.arg(QCoreApplication::applicationPid()));
  env.insert(u"VELMORA_CORE_PATH"_s, QStringLiteral(VELMORA_CORE_BIN));
  env.insert(u"VELMORA_SERVICE_ORIGIN"_s, origin);
  env.insert(u"VELMORA_DELAY_TEST_URL"_s, origin + u"/generate_204"_s);
  env.insert(u"VELMORA_ITEM_MAP"_s, dir.filePath(u"items.json"_s));
  shell.setProcessEnvironment(env);
  shell.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  shell.start(QStringLiteral(VELMORA_SHELL_BIN), {});
  // The path must be the one given in VELMORA_ITEM_MAP above, and the shell must have been started
  // for its pid to exist.
  desktop.attach(shell.processId(), dir.filePath(u"items.json"_s));
  if (!Desktop::waitFor([&] { return desktop.item(u"sideBar"_s).has_value(); }, 30000)) {
    std::fprintf(stderr, "the signed-in frame did not show\n");
    return 1;
  }
  QTest::qWait(1500);  // the account refresh settles

  // Reads the key files afresh on each call, so polling sees the client switch its proxy on and
  // off. The port is taken from a file that also has ProxyEnable set to 1; 0 means no proxy is on,
  // which the rounds below use as the sign of a finished disconnect.
  auto mixedPort = [&]() -> int {
    QDir registry(home + u"/Velmora/registry"_s);
    for (const QString& name : registry.entryList({u"*.key"_s}, QDir::Files)) {
      QFile f(registry.filePath(name));
      if (!f.open(QIODevice::ReadOnly)) continue;
      const QString text = QString::fromUtf8(f.readAll());
      if (!text.contains(u"\tProxyEnable\t1"_s)) continue;
      const auto m = QRegularExpression(u"\tProxyServer\t127\\.0\\.0\\.1:(\\d+)"_s).match(text);
      if (m.hasMatch()) return m.captured(1).toInt();
    }
    return 0;
  };
  QList<qint64> connects, requests;
  qint64 firstConnect = -1;
  qint64 idleKiB = 0;
  QString breakdown;
  for (int i = 0; i < kRuns; ++i) {
    if (const QString why = desktop.connect(); !why.isEmpty()) {
      std::fprintf(stderr, "%s\n", qPrintable(why));
      return 1;
    }
    QElapsedTimer clock;
    clock.start();
    // From the click itself: the tool that sent it may return after the connect is done.
    const qint64 clickedBefore = clock.msecsSinceReference() - desktop.lastClickAt();
    qint64 took = -1;
    // A published port doesn't prove that pages pass yet, so the round is over only when a request
    // returns 200. Failed tries are repeated after 2 ms, and took stays -1 if 20 s go by.
    while (clock.elapsed() < 20000) {
      const int port = mixedPort();
      if (port > 0 && firstByte(port, url, 3000) >= 0) {
        // Adds the time between the click and the clock's start: a click 40 ms before the start
        // and a page after 180 ms give 220 ms. The successful request is included.
        took = clickedBefore + clock.elapsed();
        break;
      }
      QTest::qWait(2);
    }
    // The first connect is reported apart because it includes a download; five rounds therefore
    // leave four values for the median.
    if (i == 0)
      firstConnect = took;
    else
      connects << took;
    const int port = mixedPort();
    // The baseline: the same page over another new connection, with the engine already up, so the
    // difference to the connect time is the cost of connecting.
    requests << firstByte(port, url, 3000);
    if (i == kRuns - 1) {
      QTest::qWait(3000);  // the delay tests end, the client idles while connected
      const qint64 shellKiB = residentKiB(shell.processId());
      qint64 coreKiB = 0;
      // The daemon is found as a descendant of the shell, so this sum takes in whatever else the
      // shell has started. Pages shared between processes are counted in each of them.
      for (qint64 pid : descendants(shell.processId())) coreKiB += residentKiB(pid);
      qint64 demoKiB = residentKiB(demo.processId());
      qint64 nodesKiB = 0;
      for (qint64 pid : descendants(demo.processId())) nodesKiB += residentKiB(pid);
      // The demo service and its nodes are printed but left out of the client's total.
      idleKiB = shellKiB + coreKiB;
      breakdown = u"shell %1 MiB, daemon %2 MiB; demo service %3 MiB, its node servers (with v2ray) %4 MiB"_s
                      .arg(shellKiB / 1024.0, 0, 'f', 1)
                      .arg(coreKiB / 1024.0, 0, 'f', 1)
                      .arg(demoKiB / 1024.0, 0, 'f', 1)
                      .arg(nodesKiB / 1024.0, 0, 'f', 1);
      // Leaves without disconnecting; the client is closed through its tray menu at the end.
      break;
    }
    // The button says connected once the client has its node list; then it disconnects.
    Desktop::waitFor([&] { return desktop.connected(); }, 10000);
    // The same call that connected now clicks again to disconnect.
    desktop.connect();
    // Waits for both the proxy setting and the button to change, since a click on a client still
    // disconnecting would not start a clean new round.
    Desktop::waitFor([&] { return mixedPort() == 0 && !desktop.connected(); }, 10000);
    QTest::qWait(500);
  }
  const qint64 connectMs = median(connects), requestMs = median(requests);
  std::printf(
      "connect click to first byte through the REALITY node: first connect (geo database fetched) %lld ms, "
      "median of the next %lld: %lld ms; one request on the connected engine %lld ms; ratio %.1f "
      "(goal: under 300 ms)\n",
      static_cast<long long>(firstConnect), static_cast<long long>(connects.size()), static_cast<long long>(connectMs),
      static_cast<long long>(requestMs), requestMs > 0 ? double(connectMs) / double(requestMs) : 0.0);
  // Changes just the label: the shell inherited this variable through the copied system
  // environment.
  const bool software = qEnvironmentVariable("QT_QUICK_BACKEND") == u"software"_s;
  std::printf("resident memory connected and idle: %s; client total %.1f MiB (xcb, %s)\n", qPrintable(breakdown),
              idleKiB / 1024.0,
              software ? "software scene graph" : "Mesa llvmpipe; QT_QUICK_BACKEND=software for the other");
  // The node's own record: every measured page went through the REALITY node's server.
  QFile statsFile(ready.value(u"nodeStats"_s).toString());
  statsFile.open(QIODevice::ReadOnly);
  const QJsonObject targets = QJsonDocument::fromJson(statsFile.readAll())
                                  .object()
                                  .value(realityNode)
                                  .toObject()
                                  .value(u"targets"_s)
                                  .toObject();
  // Adds up the counts of targets whose key ends in the web server's port, such as :43211, which
  // leaves out the node's other traffic.
  int carried = 0;
  for (auto it = targets.begin(); it != targets.end(); ++it)
    if (it.key().endsWith(u":%1"_s.arg(webPort))) carried += it.value().toInt();
  std::printf("pages the REALITY node's server forwarded to the page's host: %d\n", carried);
  desktop.trayChoose(Desktop::TrayEntry::Quit);
  // Gives the client time to quit by itself; end then acts only if it is still running. The client
  // goes first, while the service it talks to is still up.
  shell.waitForFinished(15000);
  end(shell);
  end(demo);
  end(web);
  // Success means that both medians were measured. Missing a goal still exits with 0, since the
  // goals are only printed.
  return (scriptMs > 0 && connectMs > 0) ? 0 : 1;
}
