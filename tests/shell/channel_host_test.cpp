// The shell's side of the window channel: every method of its table, the malformed
// arguments, an unknown method and a message that is not a method call, through the same
// message passer the program uses.
#include <unistd.h>

#include <cstdio>
#include <optional>

#include <QTemporaryFile>
#include <QTest>

#include "app/channel/message_passer.h"
#include "app/channel/method_channel.h"
#include "shell/desktop_window_host.h"
#include "tests/shell/shell_test_support.h"

using namespace velmora;
using namespace Qt::Literals::StringLiterals;
using channel::MethodResult;

namespace {

// Stands in for the real window and keeps what the host asked of it: settings hold the last value,
// counters the number of calls.
struct Recorder : shell::DesktopWindowHost::Window {
  bool minimize = true;
  // Empty until the host calls setTrayConnected, so a test can tell "never called" from "called
  // with false"; `dark` works the same way.
  std::optional<bool> connected;
  int shown = 0;
  int hidden = 0;
  int forced = 0;
  void setMinimizeToTrayOnClose(bool enabled) override { minimize = enabled; }
  bool minimizeToTrayOnClose() const override { return minimize; }
  void setTrayConnected(bool c) override { connected = c; }
  void showWindow() override { ++shown; }
  void hideToTray() override { ++hidden; }
  void showTrayMessage(const QString& text) override { messages << text; }
  void setDarkTheme(bool d) override { dark = d; }
  std::optional<bool> dark;
  QStringList messages;
  void forceQuit() override { ++forced; }
};

// Calls `method` from the UI side and waits for the reply.
MethodResult call(channel::MessagePasser& passer, const QString& method, const QVariant& args) {
  // The name has to match the one the host listens on, or the call would not reach it.
  channel::MethodChannel ui(&passer.uiSide(), u"xyz.velmora.app/desktop_window"_s);
  std::optional<MethodResult> result;
  ui.invokeMethod(method, args, [&](const MethodResult& r) { result = r; });
  shell::test::waitUntil([&] { return result.has_value(); }, std::chrono::seconds(5));
  // A missing reply becomes an Error result, so callers can read kind and value without testing
  // for a timeout.
  return result.value_or(MethodResult::error(u"test"_s, u"no reply"_s));
}

}  // namespace

Q_DECLARE_METATYPE(MethodResult::Kind)

class ChannelHostTest : public QObject {
  Q_OBJECT

 private slots:
  void minimizeToTray_data() {
    QTest::addColumn<bool>("before");
    QTest::addColumn<QVariant>("argument");
    QTest::addColumn<bool>("after");
    QTest::newRow("bare false") << true << QVariant(false) << false;
    QTest::newRow("bare true") << false << QVariant(true) << true;
    QTest::newRow("map enabled false") << true << QVariant(QVariantMap{{u"enabled"_s, false}}) << false;
    QTest::newRow("map enabled true") << false << QVariant(QVariantMap{{u"enabled"_s, true}}) << true;
    // QVariant would convert the text "false" to false, so starting from true shows that the host
    // takes a real boolean and does not convert. The rows with "yes" and 0 also start from the
    // opposite of their converted value.
    QTest::newRow("text argument") << true << QVariant(u"false"_s) << true;
    QTest::newRow("map with text") << false << QVariant(QVariantMap{{u"enabled"_s, u"yes"_s}}) << false;
    QTest::newRow("map without enabled") << true << QVariant(QVariantMap{{u"on"_s, false}}) << true;
    QTest::newRow("integer") << true << QVariant(0) << true;
    // An argument that is not understood is still answered with Success and the current setting,
    // here false.
    QTest::newRow("none") << false << QVariant() << false;
  }
  void minimizeToTray() {
    QFETCH(bool, before);
    QFETCH(QVariant, argument);
    QFETCH(bool, after);
    channel::MessagePasser passer;
    Recorder window;
    window.minimize = before;
    // Declared last, so the host is destroyed before the window and the passer it was given.
    shell::DesktopWindowHost host(&passer.shellSide(), &window);
    const MethodResult r = call(passer, u"setMinimizeToTrayOnClose"_s, argument);
    QCOMPARE(r.kind, MethodResult::Kind::Success);
    // toBool() would also accept a number or a text, so the type is checked first.
    QCOMPARE(r.value.typeId(), QMetaType::Bool);
    QCOMPARE(r.value.toBool(), after);
    QCOMPARE(window.minimize, after);
  }

  void syncTrayState_data() {
    QTest::addColumn<QVariant>("argument");
    QTest::addColumn<int>("expected");  // -1: unchanged
    QTest::newRow("connected") << QVariant(QVariantMap{{u"connected"_s, true}}) << 1;
    QTest::newRow("disconnected") << QVariant(QVariantMap{{u"connected"_s, false}}) << 0;
    QTest::newRow("bare boolean") << QVariant(true) << -1;
    QTest::newRow("text value") << QVariant(QVariantMap{{u"connected"_s, u"true"_s}}) << -1;
    QTest::newRow("list") << QVariant(QVariantList{true}) << -1;
    QTest::newRow("none") << QVariant() << -1;
  }
  void syncTrayState() {
    QFETCH(QVariant, argument);
    QFETCH(int, expected);
    channel::MessagePasser passer;
    Recorder window;
    shell::DesktopWindowHost host(&passer.shellSide(), &window);
    const MethodResult r = call(passer, u"syncTrayState"_s, argument);
    QCOMPARE(r.kind, MethodResult::Kind::Success);
    QVERIFY(!r.value.isValid() || r.value.isNull());
    // An empty optional proves that the window was not called at all, which a plain bool could not
    // show.
    if (expected < 0) {
      QVERIFY(!window.connected.has_value());
    } else {
      QCOMPARE(window.connected, std::optional<bool>(expected == 1));
    }
  }

  // One window serves the whole sequence, so the counters and messages carry over from step to
  // step.
  void windowMethods() {
    channel::MessagePasser passer;
    Recorder window;
    shell::DesktopWindowHost host(&passer.shellSide(), &window);
    QCOMPARE(call(passer, u"showWindow"_s, {}).kind, MethodResult::Kind::Success);
    QCOMPARE(window.shown, 1);
    QCOMPARE(call(passer, u"hideToTray"_s, {}).kind, MethodResult::Kind::Success);
    QCOMPARE(window.hidden, 1);
    QCOMPARE(call(passer, u"showTrayMessage"_s, QVariantMap{{u"text"_s, u"连接失败"_s}}).kind,
             MethodResult::Kind::Success);
    QCOMPARE(window.messages, QStringList{u"连接失败"_s});
    // No argument, a bare text, a number as text and a null string: each must be answered with
    // Error.
    for (const QVariant& bad : {QVariant(), QVariant(u"连接失败"_s), QVariant(QVariantMap{{u"text"_s, 5}}),
                                QVariant(QVariantMap{{u"text"_s, QString()}})}) {
      QCOMPARE(call(passer, u"showTrayMessage"_s, bad).kind, MethodResult::Kind::Error);
    }
    // Still the one message from the valid call, so none of the four bad ones reached the window.
    QCOMPARE(window.messages.size(), 1);
    QCOMPARE(call(passer, u"syncTheme"_s, QVariantMap{{u"dark"_s, false}}).kind, MethodResult::Kind::Success);
    QCOMPARE(window.dark, std::optional<bool>(false));
    // "yes" would convert to true; dark staying false shows it was ignored, though the answer is
    // Success and not Error as for showTrayMessage.
    QCOMPARE(call(passer, u"syncTheme"_s, QVariantMap{{u"dark"_s, u"yes"_s}}).kind, MethodResult::Kind::Success);
    QCOMPARE(window.dark, std::optional<bool>(false));
    QCOMPARE(call(passer, u"toggleFullScreen"_s, {}).kind, MethodResult::Kind::NotImplemented);
    // Method names are case-sensitive: this one is unknown, and the count of shown stays at 1.
    QCOMPARE(call(passer, u"ShowWindow"_s, {}).kind, MethodResult::Kind::NotImplemented);
    QCOMPARE(window.shown, 1);
  }

  // The UI has its answer before the window goes.
  void forceQuitRepliesFirst() {
    channel::MessagePasser passer;
    Recorder window;
    shell::DesktopWindowHost host(&passer.shellSide(), &window);
    channel::MethodChannel ui(&passer.uiSide(), u"xyz.velmora.app/desktop_window"_s);
    // -1 means no reply yet, 0 a reply before the window was told to quit, 1 a reply after it.
    int forcedAtReply = -1;
    ui.invokeMethod(u"forceQuit"_s, {}, [&](const MethodResult& r) {
      // A failed compare leaves only the lambda; forcedAtReply then stays -1 and the last check
      // fails as well.
      QCOMPARE(r.kind, MethodResult::Kind::Success);
      forcedAtReply = window.forced;
    });
    QVERIFY(shell::test::waitUntil([&] { return window.forced == 1; }));
    QCOMPARE(forcedAtReply, 0);
  }

  void shellCallsTheUi() {
    channel::MessagePasser passer;
    Recorder window;
    shell::DesktopWindowHost host(&passer.shellSide(), &window);
    channel::MethodChannel ui(&passer.uiSide(), u"xyz.velmora.app/desktop_window"_s);
    QStringList received;
    // The opposite direction: the UI side answers here, and the handler is set before the host
    // sends anything.
    ui.setMethodCallHandler([&](const channel::MethodCall& c, channel::MethodChannel::ResultCallback reply) {
      received << c.method;
      QVERIFY(!c.arguments.isValid() || c.arguments.isNull());
      reply(MethodResult::success());
    });
    host.sendTrayToggleVpn();
    host.sendRequestQuit();
    QVERIFY(shell::test::waitUntil([&] { return received.size() == 2; }));
    QCOMPARE(received, QStringList({u"onTrayToggleVpn"_s, u"onRequestQuit"_s}));
  }

  // Bytes that are no method call: reported on standard error, answered as not implemented,
  // and the channel keeps working.
  void undecodableMessage() {
    channel::MessagePasser passer;
    Recorder window;
    shell::DesktopWindowHost host(&passer.shellSide(), &window);

    QTemporaryFile capture;
    QVERIFY(capture.open());
    // Empties the stdio buffer first, so that earlier output does not end up in the capture file.
    std::fflush(stderr);
    const int saved = ::dup(2);
    // Redirects the descriptor itself, which catches the report whether it is written through
    // stdio or directly.
    QVERIFY(::dup2(capture.handle(), 2) >= 0);
    std::optional<QByteArray> reply;
    // Goes through the passer directly, because a MethodChannel would encode a proper method call.
    passer.uiSide().send(u"xyz.velmora.app/desktop_window"_s, QByteArray("\x07\xff\x01garbage", 10),
                         [&](const QByteArray& bytes) { reply = bytes; });
    // The outcome is checked only after standard error is restored, since a failing QVERIFY would
    // return with it still redirected.
    shell::test::waitUntil([&] { return reply.has_value(); }, std::chrono::seconds(5));
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);

    QVERIFY(reply.has_value());
    QVERIFY(reply->isEmpty());  // not implemented
    // The duplicated descriptor shares its file offset with `capture`, so the offset stands after
    // the written text.
    capture.seek(0);
    QCOMPARE(QString::fromUtf8(capture.readAll()),
             u"Unable to construct method call from message on channel xyz.velmora.app/desktop_window\n"_s);
    QCOMPARE(window.minimize, true);
    // Minimize was still true, so a false in the reply shows that the host handled this later
    // call.
    QCOMPARE(call(passer, u"setMinimizeToTrayOnClose"_s, false).value.toBool(), false);
  }
};

// The window is only a recorder, so an event loop without a display is enough.
QTEST_GUILESS_MAIN(ChannelHostTest)
#include "channel_host_test.moc"
