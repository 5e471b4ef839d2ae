// The form rules and the quick sites' address rules, as tables of inputs and the texts the
// user then reads.
#include <QTest>

#include "app/core/quick_sites.h"
#include "app/core/validation.h"

using namespace velmora::app;

// Calls the sign-in form, code request, port and quick-site functions directly with fixed inputs
// and compares what they return, with no server, daemon or window involved. The form and port
// tests are data-driven: Qt Test runs each `_data` function first, then calls the function of the
// same name once per row. An empty error text means the input was accepted. The cases share no
// state, so they can run alone or in another order.
class ValidationTest : public QObject {
  Q_OBJECT

 private slots:
  void signInForm_data() {
    // Rows carry the mode as a plain number that the test casts to `SignInMode`: 0 is sign-in, 1
    // registration, 2 reset. Reordering that enum would silently change what the rows test. Values
    // must be streamed in the order the columns are added here.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("again");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("codeRequired");
    QTest::addColumn<QString>("error");
    const QString badEmail = QStringLiteral("请输入有效的邮箱账号");
    const QString shortPw = QStringLiteral("密码长度至少需要 8 位");
    const QString mismatch = QStringLiteral("两次输入的密码不一致");
    const QString noCode = QStringLiteral("请输入邮箱验证码");
    // Both the e-mail and the password are wrong here, so the expected text fixes the order of the
    // checks, not just their result.
    QTest::newRow("blank e-mail is checked before the password") << 0 << "   "
                                                                 << ""
                                                                 << ""
                                                                 << "" << false << badEmail;
    QTest::newRow("no @") << 0 << "demo.velmora.test"
                          << "12345678"
                          << ""
                          << "" << false << badEmail;
    // Surrounding spaces don't count against the address, and it needs no dot: `a@b` is enough.
    QTest::newRow("e-mail with spaces around it") << 0 << "  a@b "
                                                  << "12345678"
                                                  << ""
                                                  << "" << false << "";
    QTest::newRow("seven characters") << 0 << "a@b"
                                      << "1234567"
                                      << ""
                                      << "" << false << shortPw;
    // The password, unlike the e-mail, is measured untrimmed: eight spaces pass where the seven
    // characters of the row above fail.
    QTest::newRow("eight spaces count") << 0 << "a@b"
                                        << "        "
                                        << ""
                                        << "" << false << "";
    QTest::newRow("registration, passwords differ") << 1 << "a@b"
                                                    << "12345678"
                                                    << "12345679"
                                                    << "" << false << mismatch;
    QTest::newRow("registration, no code needed") << 1 << "a@b"
                                                  << "12345678"
                                                  << "12345678"
                                                  << "" << false << "";
    // The code is a single space, so a check for an empty string alone would let it through.
    QTest::newRow("registration, code needed") << 1 << "a@b"
                                               << "12345678"
                                               << "12345678"
                                               << " " << true << noCode;
    QTest::newRow("registration, code given") << 1 << "a@b"
                                              << "12345678"
                                              << "12345678"
                                              << "123456" << true << "";
    // `codeRequired` is false, yet the missing code is still an error: in reset mode the flag has
    // no say. The empty repeat also shows that the two passwords are compared in registration but
    // not here.
    QTest::newRow("reset always needs a code") << 2 << "a@b"
                                               << "12345678"
                                               << ""
                                               << "  " << false << noCode;
    QTest::newRow("reset with code") << 2 << "a@b"
                                     << "12345678"
                                     << ""
                                     << "42" << false << "";
    // Both the differing repeat `x` and the missing code would fail a registration; sign-in must
    // look at neither, even with `codeRequired` set.
    QTest::newRow("sign-in ignores the code") << 0 << "a@b"
                                              << "12345678"
                                              << "x"
                                              << "" << true << "";
  }
  void signInForm() {
    QFETCH(int, mode);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, again);
    QFETCH(QString, code);
    QFETCH(bool, codeRequired);
    QFETCH(QString, error);
    QCOMPARE(signInFormError(static_cast<SignInMode>(mode), email, password, again, code, codeRequired), error);
  }

  void codeRequest() {
    QCOMPARE(emailCodeRequestError(QStringLiteral(" ")), QStringLiteral("请先输入正确的邮箱地址"));
    QCOMPARE(emailCodeRequestError(QStringLiteral("nobody")), QStringLiteral("请先输入正确的邮箱地址"));
    // The null string returned for success compares equal to an empty one, so either form would
    // pass.
    QCOMPARE(emailCodeRequestError(QStringLiteral(" n@velmora.test ")), QString());
  }

  void mixedPort_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("error");
    const QString notNumber = QStringLiteral("请输入有效的数字端口号");
    const QString range = QStringLiteral("代理端口需在 1024–65535 之间");
    QTest::newRow("spaces around") << " 20000 " << 20000 << "";
    QTest::newRow("lowest") << "1024" << 1024 << "";
    QTest::newRow("highest") << "65535" << 65535 << "";
    // A rejected row has -1 as its port, which no accepted text can yield, since the lowest
    // accepted port is 1024.
    QTest::newRow("below") << "1023" << -1 << range;
    QTest::newRow("well-known port") << "80" << -1 << range;
    QTest::newRow("above") << "65536" << -1 << range;
    // Too large for a 64-bit integer, yet it must read as out of range, not as text that is no
    // number. A conversion that merely fails on overflow would give the wrong message.
    QTest::newRow("far above") << "99999999999999999999999" << -1 << range;
    QTest::newRow("letters") << "abc" << -1 << notNumber;
    QTest::newRow("empty") << "  " << -1 << notNumber;
    // A sign makes the text not a number, so -2000 gets that message and not the range one.
    QTest::newRow("sign") << "-2000" << -1 << notNumber;
    QTest::newRow("hex") << "0x4e20" << -1 << notNumber;
    QTest::newRow("digits and text") << "2000a" << -1 << notNumber;
  }
  void mixedPort() {
    QFETCH(QString, text);
    QFETCH(int, port);
    QFETCH(QString, error);
    const auto parsed = parseMixedPort(text);
    // Both halves of the result are checked: `1023` must give -1 and the range text, ` 20000 `
    // must give 20000 and no text.
    QCOMPARE(parsed.value_or(-1), port);
    QCOMPARE(parsed ? QString() : parsed.error(), error);
  }

  void builtinSites() {
    const QList<QuickSite>& sites = builtinQuickSites();
    QStringList ids;
    for (const QuickSite& s : sites) {
      ids << s.id;
      QVERIFY(!s.isCustom);
      QVERIFY2(s.url.startsWith(QLatin1String("https://")), qPrintable(s.url));
      // Demands a package for each site but `google`, and also that `google` has none.
      QCOMPARE(s.androidPackage.has_value(), s.id != QLatin1String("google"));
    }
    // Pins the order as well as the set. A mismatch ends the test here, so the fixed indexes below
    // are only used on a list known to hold these twelve entries.
    QCOMPARE(ids, (QStringList{"youtube", "x", "reddit", "instagram", "chatgpt", "telegram", "tiktok", "netflix",
                               "google", "claude", "github", "spotify"}));
    QCOMPARE(sites[1].shortLabel, QStringLiteral("𝕏"));
    QCOMPARE(sites[5].name, QStringLiteral("LUMO群(TG)"));
    QCOMPARE(sites[0].colorText(), QStringLiteral("#ffff0033"));
  }

  void browserAddress() {
    const QString mobile = builtinQuickSites().first().url;
    const QString opened = quickSiteBrowserAddress(mobile + QStringLiteral("/watch?v=1"));
    // The start of the address must change while path and query survive; the GitHub address below
    // must come back untouched.
    QVERIFY(!opened.startsWith(mobile));
    QVERIFY(opened.endsWith(QStringLiteral("/watch?v=1")));
    QCOMPARE(quickSiteBrowserAddress(QStringLiteral("https://github.com/x")), QStringLiteral("https://github.com/x"));
  }
};

QTEST_GUILESS_MAIN(ValidationTest)
#include "validation_test.moc"
