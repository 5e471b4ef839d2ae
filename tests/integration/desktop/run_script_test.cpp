// scripts/run as a newcomer starts it, on what is built: with a display it opens the window
// on the demo and prints the demo account; without one it says how to get one and runs the
// engine on the demo nodes, whose mixed port carries pages. Either way, stopping it ends
// everything it started and removes its run directory.
#include <signal.h>
#include <sys/prctl.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include "tests/integration/desktop/desktop_driver.h"

using namespace Qt::Literals::StringLiterals;
using velmora::testing::Desktop;

namespace {

bool alive(qint64 pid) {
  QFile stat(u"/proc/%1/stat"_s.arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QString line = QString::fromLatin1(stat.readAll());
  return !line.mid(line.lastIndexOf(u')') + 2).startsWith(u'Z');
}

QList<qint64> descendants(qint64 pid) {
  QList<qint64> out;
  QDir tasks(u"/proc/%1/task"_s.arg(pid));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile children(tasks.filePath(task + u"/children"_s));
    if (!children.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& child : children.readAll().split(' '))
      if (const qint64 c = child.trimmed().toLongLong(); c > 0) out << c << descendants(c);
  }
  return out;
}

}  // namespace

class RunScriptTest : public QObject {
  Q_OBJECT

  QTemporaryDir tmp_;

  // Starts scripts/run on this build; output is read as it comes.
  void start(QProcess& run, const QProcessEnvironment& env) {
    QProcessEnvironment local = env;
    local.insert(u"VELMORA_DEMO_LOCAL_ONLY"_s, u"1"_s);
    run.setProcessEnvironment(local);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    run.start(QStringLiteral(VELMORA_SOURCE_DIR "/scripts/run"),
              {u"--build"_s, QStringLiteral(VELMORA_BUILD_DIR), u"--no-build"_s});
    QVERIFY(run.waitForStarted(5000));
  }
  QString waitForOutput(QProcess& run, const QString& what, QString& seen) {
    Desktop::waitFor(
        [&] {
          run.waitForReadyRead(50);
          seen += QString::fromUtf8(run.readAll());
          return seen.contains(what) || run.state() == QProcess::NotRunning;
        },
        30000);
    return seen;
  }
  // Ends the script as Ctrl+C does and checks that nothing it started is left.
  void stopAndCheck(QProcess& run, const QList<qint64>& started) {
    ::kill(static_cast<pid_t>(run.processId()), SIGINT);
    QVERIFY(run.waitForFinished(20000));
    QVERIFY(Desktop::waitFor(
        [&] {
          for (qint64 pid : started)
            if (alive(pid)) return false;
          return true;
        },
        10000));
    QVERIFY(QDir(tmp_.path()).entryList({u"velmora-run.*"_s}, QDir::Dirs).isEmpty());
  }

 private slots:
  void withoutADisplayTheEngineRunsOnTheDemoNodes() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(u"DISPLAY"_s);
    env.remove(u"WAYLAND_DISPLAY"_s);
    env.insert(u"TMPDIR"_s, tmp_.path());
    QProcess run;
    start(run, env);
    QString seen;
    waitForOutput(run, u"Try: curl"_s, seen);
    QVERIFY2(seen.contains(u"xvfb-run"_s), qPrintable(seen));
    const auto m = QRegularExpression(u"Local proxy 127\\.0\\.0\\.1:(\\d+) \\(HTTP and SOCKS5\\), node \"([^\"]+)\""_s)
                       .match(seen);
    QVERIFY2(m.hasMatch(), qPrintable(seen));
    QVERIFY(seen.contains(u"demo@velmora.test"_s));
    // The demo service's own release file, fetched through the engine by the demo's name
    // for this machine, which the demo's rules send through the node.
    const auto origin = QRegularExpression(u"demo service http://127\\.0\\.0\\.1:(\\d+)"_s).match(seen);
    QVERIFY(origin.hasMatch());
    QProcess curl;
    curl.setProcessChannelMode(QProcess::MergedChannels);
    curl.start(u"curl"_s, {u"-sS"_s, u"-m"_s, u"10"_s, u"-x"_s, u"http://127.0.0.1:"_s + m.captured(1),
                           u"http://localhost:%1/downloads/windows/latest.json"_s.arg(origin.captured(1))});
    QVERIFY(curl.waitForFinished(15000));
    const QByteArray page = curl.readAll();
    QVERIFY2(page.contains("\"version\""), (seen + u"\ncurl: "_s + QString::fromUtf8(page)).toUtf8().constData());
    stopAndCheck(run, descendants(run.processId()));
  }

  void withADisplayTheWindowOpensOnTheDemo() {
    if (const QString missing = Desktop::missingTools(); !missing.isEmpty()) QSKIP(qPrintable(u"needs "_s + missing));
    Desktop desktop;
    const QString why = desktop.start();
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"DISPLAY"_s, desktop.display());
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    env.insert(u"VELMORA_REPORT_FIRST_FRAME"_s, u"1"_s);
    env.insert(u"TMPDIR"_s, tmp_.path());
    QProcess run;
    start(run, env);
    QString seen;
    waitForOutput(run, u"first-frame"_s, seen);
    QVERIFY2(seen.contains(u"first-frame"_s), qPrintable(seen));
    QVERIFY2(QRegularExpression(u"Sign in with:  demo@velmora\\.test  /  \\S+"_s).match(seen).hasMatch(),
             qPrintable(seen));
    const QList<qint64> started = descendants(run.processId());
    QVERIFY(started.size() >= 3);  // the client, the demo service, its node servers
    stopAndCheck(run, started);
  }
};

QTEST_GUILESS_MAIN(RunScriptTest)
#include "run_script_test.moc"
