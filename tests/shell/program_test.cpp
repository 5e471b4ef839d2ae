// The Velmora program as a whole: exit status 1 when its UI bundle is missing, and a clean
// end with the daemon shut down when asked to quit.
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include "tests/shell/shell_test_support.h"

using namespace Qt::Literals::StringLiterals;

namespace {

bool alive(qint64 pid) {
  QFile stat(u"/proc/%1/stat"_s.arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QString line = QString::fromLatin1(stat.readAll());
  return !line.mid(line.lastIndexOf(u')') + 2).startsWith(u'Z');
}

}  // namespace

class ProgramTest : public QObject {
  Q_OBJECT

  static QProcessEnvironment environment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"XDG_DATA_HOME"_s, home);
    env.insert(u"XDG_CONFIG_HOME"_s, home);
    env.insert(u"VELMORA_INSTANCE_KEY"_s, u"velmora-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces));
    return env;
  }

 private slots:
  void missingBundleExitsWithOne() {
    QTemporaryDir dir;
    const QString copy = dir.filePath(u"Velmora"_s);
    QVERIFY(QFile::copy(QStringLiteral(VELMORA_SHELL_BIN), copy));
    QFile(copy).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess shell;
    shell.setProcessEnvironment(environment(dir.path()));
    shell.start(copy, {});
    QVERIFY(shell.waitForFinished(20000));
    QCOMPARE(shell.exitStatus(), QProcess::NormalExit);
    QCOMPARE(shell.exitCode(), 1);
    QVERIFY(shell.readAllStandardError().contains("cannot create the window's scene"));
  }

  // SIGTERM runs the quit handshake: the UI stops the daemon and the shell ends with 0.
  void terminationQuitsCleanly() {
#ifndef VELMORA_CORE_BIN
    QSKIP("velmora-core is not part of this build");
#else
    if (!QFileInfo::exists(QStringLiteral(VELMORA_CORE_BIN))) QSKIP("velmora-core has not been built");
    QTemporaryDir home;
    velmora::shell::test::FakeService service;
    QVERIFY(service.ok());
    QProcessEnvironment env = environment(home.path());
    env.insert(u"VELMORA_CORE_PATH"_s, QStringLiteral(VELMORA_CORE_BIN));
    env.insert(u"VELMORA_SERVICE_ORIGIN"_s, service.origin());
    env.insert(u"VELMORA_REPORT_FIRST_FRAME"_s, u"1"_s);
    QProcess shell;
    shell.setProcessEnvironment(env);
    shell.start(QStringLiteral(VELMORA_SHELL_BIN), {});
    QVERIFY(shell.waitForStarted(5000));
    QVERIFY(velmora::shell::test::waitUntil([&] { return shell.canReadLine(); }, std::chrono::seconds(20)));
    QCOMPARE(shell.readLine(), QByteArray("first-frame\n"));
    // The daemon writes its log into its home once it is up.
    const QString log = QDir(home.path()).filePath(u"Velmora/core/core.log"_s);
    QVERIFY(velmora::shell::test::waitUntil([&] { return QFile::exists(log); }, std::chrono::seconds(20)));
    const QList<qint64> daemons = velmora::shell::test::daemonsOf(shell.processId());
    QCOMPARE(daemons.size(), 1);
    ::kill(static_cast<pid_t>(shell.processId()), SIGTERM);
    QVERIFY(shell.waitForFinished(5000));
    QCOMPARE(shell.exitStatus(), QProcess::NormalExit);
    QCOMPARE(shell.exitCode(), 0);
    // The handshake waits for the daemon, so it is gone by the time the shell is (its own
    // parent watch would need a moment longer).
    QVERIFY(!alive(daemons[0]));
#endif
  }
};

QTEST_GUILESS_MAIN(ProgramTest)
#include "program_test.moc"
