// One copy per user: a later start (the real program) asks the running copy to bring its
// window forward and exits 0 without building a window; junk on the socket is ignored.
#include <QApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include "shell/app_window.h"
#include "shell/single_instance.h"
#include "tests/shell/shell_test_support.h"

using namespace velmora::shell;
using namespace Qt::Literals::StringLiterals;

namespace {

// Checks that copies sharing a key agree on one first copy, and that a later one can only ask it
// to raise its window. The random key keeps a test apart from other tests and from a Velmora
// already running for this user. A test claims the key, then listens; the real program gets the
// same key through VELMORA_INSTANCE_KEY, and raw sockets go to socketName().
QString freshKey() { return u"velmora-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void secondClaimInThisProcess() {
    const QString key = freshKey();
    SingleInstance first(key);
    QCOMPARE(first.claim(), SingleInstance::Role::First);
    SingleInstance second(key);
    QCOMPARE(second.claim(), SingleInstance::Role::Second);
    SingleInstance other(freshKey());
    QCOMPARE(other.claim(), SingleInstance::Role::First);
  }

  // The inner scope destroys `first`, which must free the key for `next` without any explicit
  // release call.
  void lockIsReleasedWithTheFirstCopy() {
    const QString key = freshKey();
    {
      SingleInstance first(key);
      QCOMPARE(first.claim(), SingleInstance::Role::First);
      first.listen();
    }
    SingleInstance next(key);
    QCOMPARE(next.claim(), SingleInstance::Role::First);
    next.listen();
  }

  void secondProgramRaisesTheHiddenWindow() {
    const QString key = freshKey();
    SingleInstance first(key);
    QCOMPARE(first.claim(), SingleInstance::Role::First);
    first.listen();

    AppWindow::Options options;
    options.dataDir = QStringLiteral(VELMORA_APP_DATA_DIR);
    options.scene = QUrl::fromLocalFile(QStringLiteral(VELMORA_TEST_SCENES "/Silent.qml"));
    options.withTray = false;
    AppWindow window(options);
    QVERIFY(window.createScene());
    connect(&first, &SingleInstance::raiseRequested, &window, &AppWindow::showWindow);
    window.show();
    // Shown and then hidden, so that being visible at the end can only come from the raise
    // request.
    window.hideToTray();
    QVERIFY(!window.isVisible());

    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"VELMORA_INSTANCE_KEY"_s, key);
    // The second copy must not need a display: it never connects to one.
    env.insert(u"QT_QPA_PLATFORM"_s, u"no-such-platform"_s);
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(VELMORA_SHELL_BIN), {u"--from-test"_s});
    QVERIFY(second.waitForStarted(5000));
    // The first copy lives in this process, so the event loop has to keep turning while the child
    // runs. Visibility is checked right after the exit with no further wait, so the request must
    // have been handled by then.
    QVERIFY(test::waitUntil([&] { return second.state() == QProcess::NotRunning; }, std::chrono::seconds(10)));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(window.isVisible());
  }

  void junkOnTheSocketIsIgnored() {
    const QString key = freshKey();
    SingleInstance first(key);
    QCOMPARE(first.claim(), SingleInstance::Role::First);
    first.listen();
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);

    // Returns true only if the other side closes the connection within five seconds, so each
    // QVERIFY on it also checks the hang-up, for the valid request too.
    const auto sendRaw = [&](const QByteArray& bytes) {
      QLocalSocket socket;
      socket.connectToServer(first.socketName());
      if (!socket.waitForConnected(2000)) return false;
      socket.write(bytes);
      socket.flush();
      // The first copy hangs up on anything that is not its request.
      return test::waitUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }, std::chrono::seconds(5));
    };
    QVERIFY(sendRaw("hello\n"));
    // A long run with no line end must be cut off as well, and "raise now" shows that merely
    // starting with the request is not enough.
    QVERIFY(sendRaw(QByteArray(4096, 'x')));
    QVERIFY(sendRaw("raise now\n"));
    QCOMPARE(raised.count(), 0);
    QVERIFY(sendRaw("raise\n"));
    QCOMPARE(raised.count(), 1);
  }
};

// The window test needs a GUI application object, which the guiless main would not create.
QTEST_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
