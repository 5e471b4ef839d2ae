// ServiceClient, the subscription download and the release file against the fake service.
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTest>

#include "app/core/service_client.h"
#include "app/core/subscription.h"
#include "app/core/update_check.h"
#include "test_support.h"

using namespace velmora::app;
using namespace velmora::app::test;

// Real HTTP requests go from the client code to one fake service process, started once for the
// whole class and reset before each test. A test steers the service through faults, which replace
// the answer for a path, and through state, which changes what it holds; requestsTo then shows
// what was actually received. Account calls need signIn first on the same client, since the client
// keeps the token. Errors are compared by message and by API status, which is 0 when the failure
// is not reported as an API answer.
class ServiceClientTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<FakeServiceProcess> service_;

  // The account is one the fake service accepts. login both returns the token and stores it in the
  // client, so callers may ignore the result.
  QString signIn(ServiceClient& client) {
    return run(client.login(QStringLiteral("demo@velmora.test"), QStringLiteral("demo-pass-123")));
  }

 private slots:
  void initTestCase() {
    service_ = std::make_unique<FakeServiceProcess>();
    // If this fails, Qt Test skips the test functions, so they can use service_ without checking
    // it.
    QVERIFY2(service_->ok(), "fake service did not start");
  }
  // The arrow calls the fake service's own reset. The tests count requests and pick the first one,
  // so they rely on a fresh start. The dot in cleanupTestCase resets the pointer instead and
  // destroys the process object.
  void init() { service_->reset(); }
  void cleanupTestCase() { service_.reset(); }

  void signInSendsTokenUnchanged() {
    ServiceClient client(service_->origin());
    const QString token = signIn(client);
    QVERIFY(token.startsWith(QStringLiteral("Bearer ")));  // a scheme word already in the token
    QCOMPARE(client.token(), std::optional<QString>(token));
    const UserInfo info = run(client.userInfo());
    QCOMPARE(info.email, QStringLiteral("demo@velmora.test"));
    QCOMPARE(info.balance, 1250);

    const QJsonObject login = service_->requestsTo("/api/v1/passport/auth/login").first();
    // Signing in happens before there is a token, so no authorization may be sent.
    QVERIFY(login.value("authorization").toString().isEmpty());
    QCOMPARE(login.value("userAgent").toString(), QStringLiteral("Velmora-Windows/2.0.1"));
    QCOMPARE(login.value("accept").toString(), QStringLiteral("application/json"));
    QCOMPARE(login.value("contentType").toString(), QStringLiteral("application/json"));
    const QJsonObject userInfo = service_->requestsTo("/api/v1/user/info").first();
    // The header equals the token exactly; a scheme word put in front would give "Bearer Bearer
    // ...".
    QCOMPARE(userInfo.value("authorization").toString(), token);
    // Unlike the login, this request declares no content type.
    QVERIFY(userInfo.value("contentType").toString().isEmpty());

    // A token of blanks counts as none, so it signs the client out.
    client.setToken(QStringLiteral("   "));
    QVERIFY(!client.hasToken());
  }

  void accountRecordsAndPlans() {
    ServiceClient client(service_->origin());
    signIn(client);
    const SubscriptionInfo sub = run(client.subscription());
    QVERIFY(sub.usable());
    QCOMPARE(sub.planLabel(), QStringLiteral("季付畅享版"));
    // The address leads back to the fake service, which lets the download test fetch it without
    // leaving the machine.
    QVERIFY(sub.subscribeUrl.startsWith(service_->origin()));
    QStringList names;
    for (const PlanInfo& p : run(client.plans())) names << p.name;
    QCOMPARE(names.size(), 4);  // the 10,000,000 placeholder is dropped
    QVERIFY(!names.contains(QStringLiteral("内部保留")));
    const GrowthStatus g = run(client.growthStatus());
    QCOMPARE(g.cashbackMinPct, 10);
    QCOMPARE(g.cashbackMaxPct, 25);
    QVERIFY(g.canCheckin);
    const CheckinResult c = run(client.checkin());
    QCOMPARE(c.streakDays, 4);
    // The second check-in within one test is refused, and the service's own message and status
    // must reach the caller.
    const std::exception_ptr again = failureOf(client.checkin());
    QCOMPARE(messageOf(again), QStringLiteral("今天已经签到过了，明天再来吧"));
    QCOMPARE(apiStatusOf(again), 400);
  }

  void answerDecoding_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QString>("message");
    // A body that is not JSON is shown as it came.
    QTest::newRow("plain text error page") << 502 << "<html>Bad Gateway</html>"
                                           << "text/html"
                                           << "<html>Bad Gateway</html>";
    // The first message of the first field wins over the general message and over further fields.
    QTest::newRow("field validation first")
        << 422 << "{\"message\":\"invalid\",\"errors\":{\"email\":[\"邮箱格式不正确\",\"x\"],\"password\":[\"y\"]}}"
        << ""
        << "邮箱格式不正确";
    // The service's order, not the alphabetical one.
    QTest::newRow("field validation in answer order")
        << 422
        << "{\"errors\":{\"password\":[\"密码至少 8 位\"],\"email\":[\"邮箱格式不正确\"]},\"message\":\"invalid\"}"
        << ""
        << "密码至少 8 位";
    // The first field, zone, has an empty list. The general message is then used; the search does
    // not move on to alpha and its "x".
    QTest::newRow("first field without messages")
        << 422 << "{\"message\":\"invalid\",\"errors\":{\"zone\":[],\"alpha\":[\"x\"]}}"
        << ""
        << "invalid";
    // A message that is a number is turned into text instead of being passed over.
    QTest::newRow("field message that is a number") << 422 << "{\"errors\":{\"code\":[42]}}"
                                                    << ""
                                                    << "42";
    QTest::newRow("empty errors object") << 422 << "{\"message\":\"invalid\",\"errors\":{}}"
                                         << ""
                                         << "invalid";
    // With nothing to show, the text is built from the status, here 500.
    QTest::newRow("empty body") << 500 << ""
                                << ""
                                << "请求失败 (500)";
    // Status 401 has a fallback of its own, which asks the user to sign in again.
    QTest::newRow("401 without message") << 401 << "{}"
                                         << ""
                                         << "登录状态已过期，请重新登录";
    // A message from the service comes before a fallback text.
    QTest::newRow("403 with message") << 403 << "{\"message\":\"账号已封禁\"}"
                                      << ""
                                      << "账号已封禁";
    // Valid JSON, but an array has no message field, so it ends like an empty body.
    QTest::newRow("array error body") << 500 << "[1,2]"
                                      << ""
                                      << "请求失败 (500)";
  }
  void answerDecoding() {
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, contentType);
    QFETCH(QString, message);
    // The fault names the full path, while callers of request leave out /api/v1, which the client
    // adds.
    service_->faults({QJsonObject{
        {"path", "/api/v1/guest/comm/config"}, {"status", status}, {"body", body}, {"contentType", contentType}}});
    ServiceClient client(service_->origin());
    const std::exception_ptr e = failureOf(client.guestConfig());
    QCOMPARE(messageOf(e), message);
    QCOMPARE(apiStatusOf(e), status);
  }

  void successShapes() {
    ServiceClient client(service_->origin());
    service_->faults({QJsonObject{{"path", "/api/v1/guest/comm/config"}, {"status", 200}, {"body", "[1,\"a\"]"}}});
    // An answer that is not an object is wrapped under "data", so callers get an object in either
    // case.
    const QJsonObject arrayAnswer = run(client.request("GET", "/guest/comm/config", false));
    QCOMPARE(arrayAnswer.value("data").toArray().size(), 2);
    service_->faults({QJsonObject{{"path", "/api/v1/guest/comm/config"}, {"status", 200}, {"body", "42"}}});
    // A bare number is wrapped in the same way.
    QCOMPARE(run(client.request("GET", "/guest/comm/config", false)).value("data").toInt(), 42);
    // "data" of the wrong type fails the operation instead of decoding garbage.
    service_->faults(
        {QJsonObject{{"path", "/api/v1/guest/comm/config"}, {"status", 200}, {"body", "{\"data\":\"oops\"}"}}});
    QVERIFY(failureOf(client.guestConfig()));
    service_->faults(
        {QJsonObject{{"path", "/api/v1/passport/auth/login"}, {"status", 200}, {"body", "{\"data\":{}}"}}});
    // Status 200 but no token inside: the login must fail, and leave the client without a token,
    // rather than appear to succeed.
    const std::exception_ptr e = failureOf(client.login("a@b.c", "p"));
    QCOMPARE(messageOf(e), QStringLiteral("登录返回异常，请重试"));
    // The HTTP exchange itself went well, so the error carries no API status.
    QCOMPARE(apiStatusOf(e), 0);
    QVERIFY(!client.hasToken());
  }

  void registerSendsOnlyFilledCodes() {
    ServiceClient client(service_->origin());
    // One code is blank and the other empty; neither may be sent.
    run(client.registerAccount("new@velmora.test", "long-password-1", "  ", ""));
    QVERIFY(client.hasToken());
    const QJsonObject body =
        QJsonDocument::fromJson(
            service_->requestsTo("/api/v1/passport/auth/register").first().value("body").toString().toUtf8())
            .object();
    // QJsonObject gives its keys sorted, so this compares the exact set of fields, whatever order
    // they were sent in.
    QCOMPARE(body.keys(), (QStringList{"email", "password"}));
    ServiceClient second(service_->origin());
    run(second.registerAccount("new2@velmora.test", "long-password-1", " 123456 ", " INV "));
    const QJsonObject body2 =
        QJsonDocument::fromJson(
            service_->requestsTo("/api/v1/passport/auth/register").last().value("body").toString().toUtf8())
            .object();
    // The codes are trimmed: " 123456 " arrives as 123456.
    QCOMPARE(body2.value("email_code").toString(), QStringLiteral("123456"));
    QCOMPARE(body2.value("invite_code").toString(), QStringLiteral("INV"));
    // The first client registered this address above, so the service already knows it.
    const std::exception_ptr dup = failureOf(second.registerAccount("new@velmora.test", "long-password-1", "", ""));
    QCOMPARE(messageOf(dup), QStringLiteral("邮箱已在系统中存在"));
    QCOMPARE(apiStatusOf(dup), 422);
  }

  void inviteCodeIsCreatedWhenMissing() {
    ServiceClient client(service_->origin());
    signIn(client);
    const QString code = run(client.inviteCode());
    QVERIFY(code.startsWith(QStringLiteral("VM")));
    // The account starts without a code, so the first call has to create one with a single save.
    QCOMPARE(service_->requestsTo("/api/v1/user/invite/save").size(), 1);
    QCOMPARE(run(client.inviteCode()), code);
    // Still 1: the second call found the existing code and did not create another.
    QCOMPARE(service_->requestsTo("/api/v1/user/invite/save").size(), 1);
  }

  void networkFailure() {
    QTcpServer closed;
    // Listening without a port number lets the system pick a free one. Once it is closed again,
    // nothing should answer there and the connection fails.
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    ServiceClient client(QStringLiteral("http://127.0.0.1:%1").arg(port));
    const std::exception_ptr e = failureOf(client.guestConfig());
    // Just the start is compared, because what follows in the brackets depends on the network
    // error.
    QVERIFY2(messageOf(e).startsWith(QStringLiteral("网络连接失败，请检查网络状态后重试 (")), qPrintable(messageOf(e)));
    QCOMPARE(apiStatusOf(e), 0);
  }

  void subscriptionDownload() {
    ServiceClient client(service_->origin());
    signIn(client);
    const SubscriptionInfo sub = run(client.subscription());
    QNetworkAccessManager nam;
    const QString yaml = run(fetchSubscription(&nam, sub.subscribeUrl));
    QVERIFY(yaml.contains(QStringLiteral("proxy-groups:")));
    const QJsonObject req = service_->requestsTo("/api/v1/client/subscribe").first();
    // The download names itself differently from the API calls, which send Velmora-Windows/2.0.1.
    QCOMPARE(req.value("userAgent").toString(), QStringLiteral("Velmora-Windows/2.0 nimbra/1.19"));
    QCOMPARE(req.value("accept").toString(), QStringLiteral("*/*"));
    // No authorization header goes along; the address alone has to be enough.
    QVERIFY(req.value("authorization").toString().isEmpty());

    // An answer of blanks and line feeds is an error even with status 200, so an empty
    // configuration is not taken for a real one.
    service_->state({{"subscriptionBody", "  \n  "}});
    QCOMPARE(messageOf(failureOf(fetchSubscription(&nam, sub.subscribeUrl))),
             QStringLiteral("拉取订阅配置失败 (HTTP 200)"));
    service_->faults({QJsonObject{{"path", "/api/v1/client/subscribe"}, {"status", 503}, {"body", "down"}}});
    const std::exception_ptr e = failureOf(fetchSubscription(&nam, sub.subscribeUrl));
    QCOMPARE(messageOf(e), QStringLiteral("拉取订阅配置失败 (HTTP 503)"));
    // The 503 appears in the text alone. Code that acts on the API status, for instance on 401,
    // does not see it.
    QCOMPARE(apiStatusOf(e), 0);
  }

  void releaseFile() {
    QNetworkAccessManager nam;
    const auto release = run(fetchLatestRelease(&nam, service_->origin()));
    QVERIFY(release);
    // The offer needs a version newer than the own one; the fake service publishes 2.1.0.
    const auto offer = automaticUpdateOffer(release, service_->origin());
    QVERIFY(offer);
    QCOMPARE(offer->version, QStringLiteral("2.1.0"));
    QVERIFY(offer->downloadAddress.endsWith(QStringLiteral("Velmora-Windows-2.1.0-Setup.exe")));
    service_->state({{"release", QJsonValue::Null}});
    QVERIFY(!run(fetchLatestRelease(&nam, service_->origin())));  // 404: up to date, silently
    // Valid JSON of the wrong shape counts as no release and not as an error, just like the 404
    // above.
    service_->faults({QJsonObject{{"path", "/downloads/windows/latest.json"}, {"status", 200}, {"body", "[]"}}});
    QVERIFY(!run(fetchLatestRelease(&nam, service_->origin())));
  }
};

QTEST_GUILESS_MAIN(ServiceClientTest)
#include "service_client_test.moc"
