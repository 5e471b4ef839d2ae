// The main window: geometry, first frame, arguments, close to the tray with its balloon,
// the quit handshake with and without an answer, the tray's menu, clicks and host restart,
// and the real UI bundle answering the quit request after shutting the daemon down.
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QQuickItem>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/channel/message_passer.h"
#include "app/channel/method_channel.h"
#include "shell/app_window.h"
#include "shell/tray.h"
#include "tests/shell/shell_test_support.h"

using namespace velmora;
using namespace velmora::shell;
using namespace Qt::Literals::StringLiterals;
using channel::MethodResult;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The scene folder is fixed at build time. The result is a file: URL, so these scenes are read
// from disk, while the real bundle's test passes a qrc: URL.
QUrl scene(const char* name) {
  return QUrl::fromLocalFile(QDir(QStringLiteral(VELMORA_TEST_SCENES)).filePath(QString::fromLatin1(name)));
}

// Returns the window even when its scene fails to load: the failure is only logged, so that
// brokenSceneFails can read errorText() afterwards. The window is not shown here; each test shows
// it in the way it wants to check.
std::unique_ptr<AppWindow> makeWindow(QUrl url = scene("Silent.qml"), QStringList arguments = {}) {
  AppWindow::Options options;
  options.dataDir = QStringLiteral(VELMORA_APP_DATA_DIR);
  options.scene = std::move(url);
  options.arguments = std::move(arguments);
  options.icon = AppWindow::brandIcon();
  auto window = std::make_unique<AppWindow>(options);
  if (!window->createScene()) qWarning("scene: %s", qPrintable(window->errorText()));
  return window;
}

// The UI's end of the window channel, played by the test.
struct FakeUi {
  // Declare it after the window: it talks over that window's messages, and locals are destroyed in
  // reverse order. The handler holds this, so the object must stay where it was built.
  explicit FakeUi(AppWindow& w) : channel(&w.messages()->uiSide(), u"xyz.velmora.app/desktop_window"_s) {
    channel.setMethodCallHandler([this](const channel::MethodCall& c, channel::MethodChannel::ResultCallback reply) {
      received << c.method;
      reply(MethodResult::success());
      // The success reply above only acknowledges the request. The answer that ends the handshake
      // is a separate forceQuit call, sent later from a timer.
      if (c.method == "onRequestQuit"_L1 && answerQuitAfterMs >= 0) {
        QTimer::singleShot(answerQuitAfterMs, [this] { channel.invokeMethod(u"forceQuit"_s); });
      }
    });
  }
  // Waits for the window's reply, so the effect of the call can be checked on the next line. A
  // reply that takes over five seconds is not reported here; it shows in the checks that follow.
  void send(const QString& method, const QVariant& args = {}) {
    bool done = false;
    channel.invokeMethod(method, args, [&](const MethodResult&) { done = true; });
    test::waitUntil([&] { return done; }, seconds(5));
  }
  channel::MethodChannel channel;
  QStringList received;
  // Milliseconds from receiving onRequestQuit to sending forceQuit. Negative means the UI never
  // answers, which leaves the window to its fallback timer.
  int answerQuitAfterMs = -1;
};

// Tells whether the desktop has a tray host at all. Whether a given window has its icon in it is a
// different question, answered by Tray::added().
bool trayUsable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QList<qint64> childDaemons() { return test::daemonsOf(QCoreApplication::applicationPid()); }

}  // namespace

// Qt Test runs each private slot as a test, with initTestCase first, cleanupTestCase last and a
// _data slot supplying rows to its namesake. Every test builds its own window; the tray host
// process is the one thing they share, and trayIconComesBackWithANewHost stops and restarts it.
class AppWindowTest : public QObject {
  Q_OBJECT

  QProcess trayer_;

  // Returns false without starting anything when the platform is not xcb or trayer is not
  // installed. It is also used in mid-run to bring up a second host.
  bool startTrayer() {
    if (QGuiApplication::platformName() != "xcb"_L1 || QStandardPaths::findExecutable(u"trayer"_s).isEmpty())
      return false;
    trayer_.start(u"trayer"_s, {u"--edge"_s, u"top"_s, u"--align"_s, u"right"_s, u"--widthtype"_s, u"request"_s,
                                u"--height"_s, u"24"_s});
    // A running process is not yet a tray host, so the second wait lasts until the desktop reports
    // a tray.
    return trayer_.waitForStarted(5000) && test::waitUntil(trayUsable, seconds(10));
  }
  // Does nothing if the host is not running. Waiting for the exit matters because a QProcess that
  // is still running cannot be started again.
  void stopTrayer() {
    if (trayer_.state() == QProcess::NotRunning) return;
    trayer_.kill();
    trayer_.waitForFinished(3000);
  }

 private slots:
  void initTestCase() {
    // Only a note, not a failure: a failed initTestCase would make Qt Test skip all the tests,
    // including those that need no tray.
    if (!startTrayer()) qInfo("no tray host (needs the xcb platform and trayer): tray checks are skipped");
  }
  void cleanupTestCase() { stopTrayer(); }

  void brokenSceneFails() {
    auto window = makeWindow(scene("Broken.qml"));
    QVERIFY(window->errorText().contains(u"Velmora.NoSuchModule"_s));
  }

  void geometryInDeviceIndependentPixels() {
    auto window = makeWindow();
    QCOMPARE(window->title(), u"Velmora加速"_s);
    QCOMPARE(window->geometry(), QRect(80, 60, 1100, 720));
    QCOMPARE(window->minimumSize(), QSize(820, 580));
    // With QT_SCALE_FACTOR=1.5 (the scaled run of this test) the native window is 1650 x 1080.
    const qreal ratio = window->devicePixelRatio();
    // Scales a size to native pixels, rounding to the nearest. At ratio 1.5 the minimum size 820 x
    // 580 becomes 1230 x 870, and the position 80, 60 becomes 120, 90 in the same way.
    const auto physical = [ratio](QSize s) { return (QSizeF(s) * ratio).toSize(); };
    QCOMPARE(physical(window->size()), QSize(qRound(1100 * ratio), qRound(720 * ratio)));
    if (qFuzzyCompare(ratio, 1.5)) {
      QCOMPARE(physical(window->size()), QSize(1650, 1080));
      QCOMPARE(physical(window->minimumSize()), QSize(1230, 870));
      QCOMPARE((QPointF(window->position()) * ratio).toPoint(), QPoint(120, 90));
    } else {
      qInfo("device pixel ratio %g: the 150 %% figures are checked by the scaled run", ratio);
    }
  }

  void shownAfterFirstFrame() {
    auto window = makeWindow();
    // The spy must exist before showWhenRendered. Its wait() counts only signals that arrive
    // during the wait, so nothing may run the event loop in between.
    QSignalSpy shown(window.get(), &AppWindow::firstFrameShown);
    window->showWhenRendered();
    // Checked before any event is processed: the window is still fully transparent, so an undrawn
    // frame cannot be seen.
    QCOMPARE(window->opacity(), 0.0);
    QVERIFY(shown.wait(10000));
    QVERIFY(window->isVisible());
    QCOMPARE(window->opacity(), 1.0);
  }

  void argumentsReachTheUi() {
    // Non-ASCII text, a character outside the 16-bit range and an empty argument. The empty one
    // must not be dropped, or the lists differ in length.
    const QStringList args{u"--open=加速"_s, u"emoji 🚀"_s, QString()};
    auto window = makeWindow(scene("Silent.qml"), args);
    QCOMPARE(window->rootObject()->property("arguments").toStringList(), args);
  }

  void closeHidesToTrayWithOneBalloon() {
    auto window = makeWindow();
    FakeUi ui(*window);
    QSignalSpy balloons(window->tray(), &Tray::hintShownNow);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->close();
    QVERIFY(!window->isVisible());
    QVERIFY(!window->gone());
    // Close, show and close again: the second close must hide the window too, but without a second
    // balloon.
    window->showWindow();
    QVERIFY(window->isVisible());
    window->close();
    QVERIFY(!window->isVisible());
    // Gives a stray message time to arrive. Without the pause the empty list below would prove
    // nothing about a quit request.
    QTest::qWait(100);
    QVERIFY(ui.received.isEmpty());
    if (!window->tray()->added()) {
      QCOMPARE(balloons.count(), 0);  // no icon, no balloon
      QSKIP("no tray host: the balloon is not shown without an icon");
    }
    QCOMPARE(balloons.count(), 1);
    QVERIFY(window->tray()->hintShown());
  }

  // Hidden in the tray the window drops its scene graph and gives memory back; shown again it
  // draws the same items, scrolled where they were.
  void hiddenWindowComesBackAsItWas() {
    auto window = makeWindow(scene("Scrolled.qml"));
    QSignalSpy shown(window.get(), &AppWindow::firstFrameShown);
    window->showWhenRendered();
    QVERIFY(shown.wait(10000));
    // The pointer is kept and compared after the window returns, which shows that the item itself
    // survived and was not created again.
    QObject* list = window->rootObject()->findChild<QObject*>(u"list"_s);
    QVERIFY(list);
    QSignalSpy scrolled(window.get(), &QQuickWindow::frameSwapped);
    // Rows are 48 high, so 48 * 101 = 4848 puts the top edge of row 101 at the top of the view.
    list->setProperty("contentY", 48 * 101);
    QVERIFY(scrolled.wait(5000));
    QTest::qWait(200);
    const QImage before = window->grabWindow();

    window->close();
    QVERIFY(!window->isVisible());
    // The wait must outlast the trim delay while the window is hidden; otherwise the window would
    // come back with nothing released and the test would pass without testing it.
    QTest::qWait(AppWindow::kTrimDelayMs + 300);
    QSignalSpy frames(window.get(), &QQuickWindow::frameSwapped);
    window->showWindow();
    QVERIFY(frames.wait(5000));
    QTest::qWait(200);
    QCOMPARE(window->rootObject()->findChild<QObject*>(u"list"_s), list);
    QCOMPARE(list->property("contentY").toDouble(), 48.0 * 101);
    const QImage after = window->grabWindow();
    // Two null images would have equal sizes and no pixels to differ, so the comparison needs a
    // real picture first.
    QVERIFY(!before.isNull());
    QCOMPARE(after.size(), before.size());
    // Row 101 (dark) at the top, row 102 (orange) under it, text drawn: the same picture.
    QCOMPARE(after.pixelColor(2, 2), before.pixelColor(2, 2));
    // A fixed colour, not just the same as before: y = 50 lies 2 pixels into the row that starts
    // at 48.
    QCOMPARE(after.pixelColor(2, 50), QColor(0xF9, 0x73, 0x16));
    // A rebuilt glyph cache may shade a few edge pixels of a glyph differently; a lost
    // scroll position, a missing text or an empty frame changes thousands.
    int differing = 0;
    // The size check above returns from the test on a mismatch, so the same x and y are valid in
    // both images.
    for (int y = 0; y < after.height(); ++y) {
      for (int x = 0; x < after.width(); ++x) differing += after.pixel(x, y) != before.pixel(x, y);
    }
    QVERIFY2(differing < 64, qPrintable(QString::number(differing)));
  }

  void closeWithoutTrayAsksTheUiAndTimesOut() {
    auto window = makeWindow();
    FakeUi ui(*window);
    QSignalSpy finished(window.get(), &AppWindow::finished);
    // Goes through the channel, as the UI would do it; secondCloseDuringHandshakeEndsAtOnce calls
    // the setter directly.
    ui.send(u"setMinimizeToTrayOnClose"_s, QVariantMap{{u"enabled"_s, false}});
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QElapsedTimer clock;
    clock.start();
    window->close();
    QVERIFY(test::waitUntil([&] { return ui.received.contains(u"onRequestQuit"_s); }, seconds(2)));
    QVERIFY(window->isVisible());  // still there while the UI may answer
    QVERIFY(finished.wait(5000));
    const qint64 elapsed = clock.elapsed();
    // Both bounds count: ending sooner would cut short the UI's time to answer, ending later would
    // mean the fallback came too late.
    QVERIFY2(elapsed >= 2450 && elapsed < 3500, qPrintable(QString::number(elapsed)));
    QVERIFY(window->gone());
    QVERIFY(!window->isVisible());
    QVERIFY(!window->tray()->added());
  }

  void quitAnsweredByTheUi() {
    auto window = makeWindow();
    FakeUi ui(*window);
    ui.answerQuitAfterMs = 200;
    QSignalSpy finished(window.get(), &AppWindow::finished);
    window->show();
    QElapsedTimer clock;
    clock.start();
    // Both calls come before the UI can answer, so the count of one onRequestQuit below shows that
    // the second was absorbed.
    window->requestQuit();
    window->requestQuit();  // a second request changes nothing
    QVERIFY(window->quitTimerActive());
    QVERIFY(finished.wait(5000));
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(ui.received.count(u"onRequestQuit"_s), 1);
    QVERIFY(!window->quitTimerActive());
    QCOMPARE(finished.count(), 1);
    QTest::qWait(2700);  // the fallback timer does not fire after the answer
    QCOMPARE(finished.count(), 1);
  }

  // The session's end: the handshake has finished (or timed out) when endSession returns.
  void sessionEndWaitsForTheHandshake() {
    // One round with an answer after 150 ms, one without any. The elapsed time tells which path
    // ended the wait: at least 140 ms but under 2000 for the answer, 2450 to 3500 for the timeout.
    for (const int answerAfter : {150, -1}) {
      auto window = makeWindow();
      FakeUi ui(*window);
      ui.answerQuitAfterMs = answerAfter;
      window->show();
      QElapsedTimer clock;
      clock.start();
      // Blocks, yet must keep processing events: FakeUi's answer is a timer on this same thread.
      // That is why gone() can be checked right after it without a wait.
      window->endSession();
      QVERIFY(window->gone());
      QCOMPARE(ui.received.count(u"onRequestQuit"_s), 1);
      const qint64 elapsed = clock.elapsed();
      if (answerAfter > 0) {
        QVERIFY2(elapsed >= 140 && elapsed < 2000, qPrintable(QString::number(elapsed)));
      } else {
        QVERIFY2(elapsed >= 2450 && elapsed < 3500, qPrintable(QString::number(elapsed)));
      }
      window->endSession();  // nothing left to do
    }
  }

  void secondCloseDuringHandshakeEndsAtOnce() {
    auto window = makeWindow();
    FakeUi ui(*window);
    QSignalSpy finished(window.get(), &AppWindow::finished);
    // Needed because close() would otherwise only hide the window and start no handshake.
    window->setMinimizeToTrayOnClose(false);
    window->show();
    window->close();
    QVERIFY(!window->gone());
    window->close();
    QVERIFY(window->gone());
    // No wait here: finished must have been emitted inside the second close().
    QCOMPARE(finished.count(), 1);
  }

  void forceQuitWhileHiddenNeverShows() {
    auto window = makeWindow();
    FakeUi ui(*window);
    QSignalSpy visible(window.get(), &QWindow::visibleChanged);
    QSignalSpy finished(window.get(), &AppWindow::finished);
    ui.send(u"hideToTray"_s);
    // Sent without waiting for the reply, since the test waits for finished instead.
    ui.channel.invokeMethod(u"forceQuit"_s);
    QVERIFY(finished.wait(3000));
    // Counting the changes catches a window that flashes up and vanishes again, which the
    // isVisible() check alone would miss.
    QCOMPARE(visible.count(), 0);
    QVERIFY(!window->isVisible());
  }

  void trayTextsAndMenu() {
    auto window = makeWindow();
    FakeUi ui(*window);
    Tray* tray = window->tray();
    const auto texts = [&] {
      // Emitting the signal by hand fills the menu without opening a popup.
      emit tray->menu()->aboutToShow();  // built anew each time it opens
      QStringList out;
      for (QAction* a : tray->menu()->actions()) {
        out << (a->isSeparator() ? u"-"_s : a->text() + (a->isEnabled() ? u""_s : u" (disabled)"_s));
      }
      return out;
    };
    QCOMPARE(tray->icon()->toolTip(), u"○ Velmora加速 · 未连接"_s);
    QCOMPARE(texts(), QStringList({u"○ Velmora加速 · 未连接 (disabled)"_s, u"-"_s, u"一键开启加速"_s, u"打开主窗口"_s,
                                   u"-"_s, u"退出Velmora加速"_s}));
    ui.send(u"syncTrayState"_s, QVariantMap{{u"connected"_s, true}});
    QCOMPARE(texts(), QStringList({u"● 加速保护中 (disabled)"_s, u"-"_s, u"断开加速"_s, u"打开主窗口"_s, u"-"_s,
                                   u"退出Velmora加速"_s}));
    if (tray->added()) QCOMPARE(tray->icon()->toolTip(), u"● 加速保护中"_s);
    // A plain string where a map is expected.
    ui.send(u"syncTrayState"_s, u"connected"_s);  // malformed: unchanged
    QCOMPARE(tray->tipText(), u"● 加速保护中"_s);

    // Rebuilds the menu, then triggers the entry whose data holds the id, so it does not depend on
    // the texts, which change with the state.
    const auto choose = [&](int id) {
      texts();
      for (QAction* a : tray->menu()->actions()) {
        if (a->data().toInt() == id) a->trigger();
      }
    };
    choose(Tray::ToggleItem);
    // Compares the whole list, so it also shows that the syncTrayState calls sent nothing back to
    // the UI.
    QVERIFY(test::waitUntil([&] { return ui.received == QStringList{u"onTrayToggleVpn"_s}; }, seconds(2)));
    window->hide();
    choose(Tray::OpenItem);
    QVERIFY(window->isVisible());
    choose(Tray::StatusItem);  // disabled: nothing happens
    choose(Tray::QuitItem);
    QVERIFY(window->quitRequested());
    QVERIFY(test::waitUntil([&] { return ui.received.contains(u"onRequestQuit"_s); }, seconds(2)));
  }

  // A failure of something started from the tray: a balloon while the window is hidden,
  // nothing from the tray while the window (which shows it as a notice) is open. The menu
  // follows the UI's theme.
  void trayMessageAndTheme() {
    if (!trayUsable()) QSKIP("no tray host (needs Xvfb and trayer)");
    auto window = makeWindow();
    Tray* tray = window->tray();
    QVERIFY(tray->added());
    FakeUi ui(*window);
    window->showWindow();
    ui.send(u"showTrayMessage"_s, QVariantMap{{u"text"_s, u"当前账号暂无可用流量"_s}});
    QVERIFY(tray->lastMessage().isEmpty());
    window->hideToTray();
    // Created after hideToTray, so a balloon raised by hiding would not be counted.
    QSignalSpy balloons(tray, &Tray::hintShownNow);
    ui.send(u"showTrayMessage"_s, QVariantMap{{u"text"_s, u"当前账号暂无可用流量"_s}});
    QCOMPARE(tray->lastMessage(), u"当前账号暂无可用流量"_s);
    QCOMPARE(balloons.size(), 1);

    // No syncTheme has been sent yet, so this is the starting theme: dark.
    QVERIFY(tray->menu()->styleSheet().contains(u"#131A27"_s));
    ui.send(u"syncTheme"_s, QVariantMap{{u"dark"_s, false}});
    QVERIFY(!tray->dark());
    QVERIFY(tray->menu()->styleSheet().contains(u"#FFFFFF"_s));
    QVERIFY(!tray->menu()->styleSheet().contains(u"#131A27"_s));
  }

  void trayClicksShowTheWindow_data() {
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("shows");
    QTest::newRow("left click") << int(QSystemTrayIcon::Trigger) << true;
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << true;
    QTest::newRow("context menu") << int(QSystemTrayIcon::Context) << false;
    QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false;
  }
  void trayClicksShowTheWindow() {
    QFETCH(int, reason);
    QFETCH(bool, shows);
    auto window = makeWindow();
    window->hideToTray();
    // Emitted directly on the icon, so the rows run without a tray host. The reason travels as an
    // int in the table and is cast back here.
    emit window->tray()->icon()->activated(static_cast<QSystemTrayIcon::ActivationReason>(reason));
    QCOMPARE(window->isVisible(), shows);
  }

  void trayIconComesBackWithANewHost() {
    if (!trayUsable()) QSKIP("no tray host (needs Xvfb and trayer)");
    auto window = makeWindow();
    FakeUi ui(*window);
    Tray* tray = window->tray();
    QVERIFY(tray->added());
    // A valid geometry means the host has really placed the icon, so the loss that follows is that
    // of a visible icon.
    QVERIFY(test::waitUntil([&] { return tray->icon()->geometry().isValid(); }, seconds(5)));
    stopTrayer();
    QVERIFY(test::waitUntil([&] { return !tray->added(); }, seconds(5)));
    // The balloon is not offered while there is no icon.
    QVERIFY(!tray->showHintOnce());
    // The connection comes up while the host is away: the icon that comes back must say so.
    ui.send(u"syncTrayState"_s, QVariantMap{{u"connected"_s, true}});
    QVERIFY(startTrayer());
    QVERIFY(test::waitUntil([&] { return tray->added(); }, seconds(10)));
    QVERIFY(test::waitUntil([&] { return tray->icon()->geometry().isValid(); }, seconds(5)));
    QCOMPARE(tray->icon()->toolTip(), u"● 加速保护中"_s);
  }

  // The real bundle: the controller starts the daemon; the tray's quit request makes it shut
  // the daemon down and answer, well before the fallback.
  void realBundleQuitHandshake() {
#ifndef VELMORA_CORE_BIN
    QSKIP("velmora-core is not part of this build");
#else
    if (!QFileInfo::exists(QStringLiteral(VELMORA_CORE_BIN))) QSKIP("velmora-core has not been built");
    // Home and service are set up before the window, because loading the scene may start the
    // daemon, and they are destroyed after it.
    test::IsolatedHome home;
    test::FakeService service;
    QVERIFY(service.ok());
    auto window = makeWindow(QUrl(u"qrc:/velmora/shell/Host.qml"_s));
    QVERIFY(window->rootObject());
    QObject* controller = window->rootObject()->property("controller").value<QObject*>();
    QVERIFY(controller);
    QSignalSpy shown(window.get(), &AppWindow::firstFrameShown);
    window->showWhenRendered();
    QVERIFY(shown.wait(10000));
    QVERIFY(test::waitUntil([&] { return controller->property("initialized").toBool(); }, seconds(30)));
    // Without a running daemon the check at the end would hold from the start and prove nothing.
    QVERIFY(test::waitUntil([] { return !childDaemons().isEmpty(); }, seconds(10)));
    QSignalSpy finished(window.get(), &AppWindow::finished);
    QElapsedTimer clock;
    clock.start();
    window->requestQuit();
    QVERIFY(finished.wait(5000));
    // Ending before the fallback time shows that the UI answered and the timer did not end it.
    QVERIFY2(clock.elapsed() < AppWindow::kQuitFallbackMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(test::waitUntil([] { return childDaemons().isEmpty(); }, seconds(5)));
#endif
  }
};

// Creates a QApplication, which the tray's QMenu needs. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(AppWindowTest)
#include "app_window_test.moc"
