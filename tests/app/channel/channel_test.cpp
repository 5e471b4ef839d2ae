// The window channel: value codec, method calls with replies, and refused messages.
#include <cstdio>

#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <unistd.h>

#include "app/channel/message_passer.h"
#include "app/channel/method_channel.h"
#include "app/channel/method_codec.h"

using namespace velmora::channel;

namespace {

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  // Points descriptor 2 at a temporary file and keeps a duplicate of the old target. The flush
  // comes first so that text already buffered goes to the old target and not into the capture.
  StderrCapture() {
    file_.open();
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(file_.handle(), 2);
  }
  // Flushes into the file before switching back, then returns the text. Call it once per capture,
  // since it closes the saved descriptor.
  QString finish() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    // The duplicated descriptor shares its file position with file_, which therefore stands after
    // the written text.
    file_.seek(0);
    return QString::fromUtf8(file_.readAll());
  }

 private:
  QTemporaryFile file_;
  int saved_ = -1;
};

// Runs the event loop until the predicate holds, and returns false after five seconds. Replies
// arrive through that loop, so a plain wait would never see them.
template <class Pred>
bool spin(Pred done) {
  return QTest::qWaitFor(done, 5000);
}

}  // namespace

class ChannelTest : public QObject {
  Q_OBJECT

 private slots:
  void valueRoundTrip_data() {
    QTest::addColumn<QVariant>("value");
    QTest::newRow("null") << QVariant();
    QTest::newRow("true") << QVariant(true);
    QTest::newRow("false") << QVariant(false);
    QTest::newRow("int32 min") << QVariant(int(INT32_MIN));
    // 2 to the power of 40 does not fit in 32 bits, so this row needs the wider integer form.
    QTest::newRow("int64") << QVariant(qint64(1) << 40);
    QTest::newRow("text with CJK") << QVariant(QStringLiteral("● 加速保护中"));
    QTest::newRow("empty text") << QVariant(QString(""));
    // 300 is more than one byte can hold (255), and the 70000 of the next row is more than two
    // bytes can (65535).
    QTest::newRow("long text (two-byte size)") << QVariant(QString(300, u'x'));
    QTest::newRow("huge text (four-byte size)") << QVariant(QString(70000, u'y'));
    QTest::newRow("nested") << QVariant(QVariantMap{
        {"connected", true}, {"list", QVariantList{1, QStringLiteral("two"), QVariant(), QVariantMap{{"k", false}}}}});
  }
  void valueRoundTrip() {
    QFETCH(QVariant, value);
    const auto bytes = encodeValue(value);
    QVERIFY(bytes);
    const auto back = decodeValue(*bytes);
    QVERIFY(back);
    QCOMPARE(*back, value);
  }

  // Fixed bytes catch a change made to encoder and decoder alike, which a round trip would miss.
  // For the number 7, tag 03 is followed by 07 00 00 00, lowest byte first.
  void wireFormat() {
    // The layout the shell's side reads: tag, little-endian numbers, sized UTF-8 text.
    QCOMPARE(*encodeValue(QVariant(7)), QByteArray::fromHex("0307000000"));
    // Tag 07, size 2, then the two letters.
    QCOMPARE(*encodeValue(QVariant(QStringLiteral("ab"))), QByteArray::fromHex("07026162"));
    // Tag 0d and one entry: the key as sized text of 7 bytes, then 02 for false.
    QCOMPARE(*encodeValue(QVariantMap{{"enabled", false}}), QByteArray::fromHex("0d01"
                                                                                "0707656e61626c6564"
                                                                                "02"));
    // A call is the method name as a text value followed by its arguments, here a single 00 for
    // null.
    QCOMPARE(*encodeMethodCall({"forceQuit", {}}), QByteArray::fromHex("0709666f72636551756974"
                                                                       "00"));
  }

  void malformedInput() {
    QVERIFY(!encodeValue(QVariant(3.5)));                          // reals are not part of this channel
    QVERIFY(!decodeValue(QByteArray::fromHex("03070000")));        // cut-off integer
    QVERIFY(!decodeValue(QByteArray::fromHex("0705616263")));      // text shorter than its size
    QVERIFY(!decodeValue(QByteArray::fromHex("0100")));            // trailing byte
    QVERIFY(!decodeValue(QByteArray::fromHex("0d010301000000")));  // map key that is not text
    QVERIFY(!decodeValue(QByteArray::fromHex("0cffffffff7f")));    // list claiming more than it holds
    QVERIFY(!decodeValue(QByteArray::fromHex("09")));              // unknown tag
    QVERIFY(
        !decodeMethodCall(QByteArray::fromHex("0301000000"
                                              "00")));  // method name not text
    QVERIFY(!decodeResult(QByteArray::fromHex("05")));
    QByteArray deep;
    // Each round opens a list with one element, and the final 00 closes the innermost one. The
    // bytes are well formed, so only the depth of 100 can be the reason for refusal.
    for (int i = 0; i < 100; ++i) deep.append(QByteArray::fromHex("0c01"));
    deep.append(char(0));
    QVERIFY(!decodeValue(deep));  // nesting bound
  }

  void callsWithReplies() {
    MessagePasser passer;
    MethodChannel shell(&passer.shellSide(), "xyz.velmora.app/desktop_window");
    MethodChannel ui(&passer.uiSide(), "xyz.velmora.app/desktop_window");
    bool minimize = true;
    shell.setMethodCallHandler([&](const MethodCall& call, MethodChannel::ResultCallback reply) {
      if (call.method == "setMinimizeToTrayOnClose") {
        const QVariant enabled = call.arguments.toMap().value("enabled");
        // A missing or non-boolean argument leaves the setting alone, and the reply then reports
        // the current value.
        if (enabled.typeId() == QMetaType::Bool) minimize = enabled.toBool();
        reply(MethodResult::success(minimize));
      } else if (call.method == "boom") {
        reply(MethodResult::error("bad", "it broke", QVariantList{1}));
      } else {
        reply(MethodResult::notImplemented());
      }
    });

    std::optional<MethodResult> got;
    ui.invokeMethod("setMinimizeToTrayOnClose", QVariantMap{{"enabled", false}},
                    [&](const MethodResult& r) { got = r; });
    QVERIFY(!got);  // never answered re-entrantly
    QVERIFY(spin([&] { return got.has_value(); }));
    QCOMPARE(got->kind, MethodResult::Kind::Success);
    QCOMPARE(got->value, QVariant(false));

    // Cleared before each call, or the next wait would end at once on the previous answer.
    got.reset();
    ui.invokeMethod("boom", {}, [&](const MethodResult& r) { got = r; });
    QVERIFY(spin([&] { return got.has_value(); }));
    QCOMPARE(got->kind, MethodResult::Kind::Error);
    QCOMPARE(got->errorCode, QStringLiteral("bad"));
    QCOMPARE(got->errorMessage, QStringLiteral("it broke"));
    QCOMPARE(got->value, QVariant(QVariantList{1}));

    got.reset();
    // The handler has no branch for this name, so it takes the final else.
    ui.invokeMethod("showWindowTwice", {}, [&](const MethodResult& r) { got = r; });
    QVERIFY(spin([&] { return got.has_value(); }));
    QCOMPARE(got->kind, MethodResult::Kind::NotImplemented);

    // A channel nobody listens on answers as not implemented too.
    MethodChannel other(&passer.uiSide(), "xyz.velmora.app/elsewhere");
    got.reset();
    other.invokeMethod("ping", {}, [&](const MethodResult& r) { got = r; });
    QVERIFY(spin([&] { return got.has_value(); }));
    QCOMPARE(got->kind, MethodResult::Kind::NotImplemented);
  }

  // A message that cannot be decoded must not reach the handler, yet the sender still gets an
  // answer, an empty one, and one line goes to standard error.
  void undecodableMessageIsReported() {
    MessagePasser passer;
    MethodChannel shell(&passer.shellSide(), "xyz.velmora.app/desktop_window");
    int calls = 0;
    shell.setMethodCallHandler([&](const MethodCall&, MethodChannel::ResultCallback reply) {
      ++calls;
      reply(MethodResult::success());
    });
    StderrCapture capture;
    std::optional<QByteArray> answer;
    passer.uiSide().send("xyz.velmora.app/desktop_window", QByteArray::fromHex("ff00"),
                         [&](const QByteArray& bytes) { answer = bytes; });
    // Kept in a variable because a failing QVERIFY returns from the test at once, which would
    // leave standard error redirected.
    const bool answered = spin([&] { return answer.has_value(); });
    const QString err = capture.finish();
    QVERIFY(answered);
    QCOMPARE(calls, 0);
    QVERIFY(answer->isEmpty());
    // The whole captured text is compared, so extra output on standard error fails the test too.
    QCOMPARE(err, QStringLiteral(
                      "Unable to construct method call from message on channel xyz.velmora.app/desktop_window\n"));
  }
};

// The channel needs an event loop but no window system, so a core application is enough.
QTEST_GUILESS_MAIN(ChannelTest)
#include "channel_test.moc"
