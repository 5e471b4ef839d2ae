// The demo service program with its node servers: the demo account's records, the
// subscription of the nodes it started, the geo databases, state that survives a restart,
// and clear answers to bad requests.
#include <signal.h>
#include <sys/prctl.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

struct Answer {
  int status = 0;
  QByteArray body;
  QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

}  // namespace

class DemoServiceTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  QProcess demo_;
  QJsonObject ready_;
  QNetworkAccessManager nam_;

  void start() {
    demo_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    demo_.start(QStringLiteral(VELMORA_DEMO_SERVICE_BIN),
                {u"--state"_s, dir_.filePath(u"state"_s), u"--password"_s, u"demo-secret-9"_s, u"--local-only"_s});
    QVERIFY(demo_.waitForStarted(5000));
    QVERIFY(demo_.waitForReadyRead(30000));
    ready_ = QJsonDocument::fromJson(demo_.readLine()).object();
    QVERIFY2(!ready_.value(u"origin"_s).toString().isEmpty(), demo_.readAllStandardError().constData());
  }
  void stop() {
    demo_.terminate();
    QVERIFY(demo_.waitForFinished(10000));
    QCOMPARE(demo_.exitCode(), 0);
  }

  Answer call(const QString& method, const QString& path, const QByteArray& body = {}, const QString& token = {}) {
    QNetworkRequest request(QUrl(ready_.value(u"origin"_s).toString() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!token.isEmpty()) request.setRawHeader("Authorization", token.toUtf8());
    QNetworkReply* reply = method == u"POST"_s ? nam_.post(request, body) : nam_.get(request);
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000)) reply->abort();
    Answer a{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    reply->deleteLater();
    return a;
  }
  QString login(const QString& email, const QString& password) {
    const Answer a = call(u"POST"_s, u"/api/v1/passport/auth/login"_s,
                          QJsonDocument(QJsonObject{{"email", email}, {"password", password}}).toJson());
    return a.json().value(u"data"_s).toObject().value(u"auth_data"_s).toString();
  }

 private slots:
  void initTestCase() { start(); }

  void demoAccountLooksLivedIn() {
    QCOMPARE(ready_.value(u"email"_s).toString(), u"demo@velmora.test"_s);
    const QString token = login(u"demo@velmora.test"_s, u"demo-secret-9"_s);
    QVERIFY(!token.isEmpty());
    const QJsonObject sub =
        call(u"GET"_s, u"/api/v1/user/getSubscribe"_s, {}, token).json().value(u"data"_s).toObject();
    QVERIFY(sub.value(u"plan_id"_s).toInt() > 0);
    QVERIFY(!sub.value(u"plan"_s).toObject().value(u"name"_s).toString().isEmpty());
    const qint64 used = sub.value(u"u"_s).toInteger() + sub.value(u"d"_s).toInteger();
    QVERIFY(used > 0 && used < sub.value(u"transfer_enable"_s).toInteger());
    QVERIFY(sub.value(u"expired_at"_s).toInteger() > QDateTime::currentSecsSinceEpoch());
    QVERIFY(call(u"GET"_s, u"/api/v1/user/info"_s, {}, token)
                .json()
                .value(u"data"_s)
                .toObject()
                .value(u"balance"_s)
                .toInt() > 0);
    QCOMPARE(call(u"GET"_s, u"/api/v1/user/plan/fetch"_s, {}, token).json().value(u"data"_s).toArray().size(), 6);
    const QJsonObject growth =
        call(u"GET"_s, u"/api/v1/user/growth/status"_s, {}, token).json().value(u"data"_s).toObject();
    QCOMPARE(growth.value(u"checkin"_s).toObject().value(u"week_calendar"_s).toArray().size(), 7);
    QVERIFY(growth.value(u"checkin"_s).toObject().value(u"streak_days"_s).toInt() >= 3);
    QVERIFY(!growth.value(u"coupons"_s).toObject().value(u"active"_s).toArray().isEmpty());
    QVERIFY(growth.value(u"referral"_s).toObject().value(u"invited_register_count"_s).toInt() > 0);
    QVERIFY(!growth.value(u"legacy_notice"_s).toObject().value(u"banner_title"_s).toString().isEmpty());
    QCOMPARE(call(u"GET"_s, u"/downloads/windows/latest.json"_s).status, 200);

    // The subscription lists every node the demo started, under the usual groups.
    const Answer yaml = call(u"GET"_s, QUrl(sub.value(u"subscribe_url"_s).toString()).path() + u"?"_s +
                                           QUrl(sub.value(u"subscribe_url"_s).toString()).query());
    QCOMPARE(yaml.status, 200);
    const QString text = QString::fromUtf8(yaml.body);
    QVERIFY(ready_.value(u"nodes"_s).toArray().size() >= 4);
    for (const QJsonValue& node : ready_.value(u"nodes"_s).toArray())
      QVERIFY2(text.contains(u"name: \""_s + node.toString() + u"\""_s), qPrintable(node.toString()));
    for (const char* part :
         {"type: vless", "reality-opts", "type: hysteria2", "obfs: salamander", "type: url-test", "GEOIP,CN"})
      QVERIFY2(text.contains(QString::fromLatin1(part)), part);
  }

  void geoDatabasesAreServed() {
    for (const char* name : {"country.mmdb", "asn.mmdb"}) {
      const Answer a = call(u"GET"_s, u"/geodata/"_s + QString::fromLatin1(name));
      QCOMPARE(a.status, 200);
      QVERIFY2(a.body.contains("\xab\xcd\xefMaxMind.com"), name);  // the MaxMind DB metadata marker
    }
    QCOMPARE(call(u"GET"_s, u"/geodata/../state.json"_s).status, 404);
    QCOMPARE(call(u"GET"_s, u"/geodata/state.json"_s).status, 404);
  }

  void badRequestsGetClearAnswers() {
    Answer a = call(u"POST"_s, u"/api/v1/passport/auth/login"_s, "{not json");
    QCOMPARE(a.status, 400);
    QVERIFY(!a.json().value(u"message"_s).toString().isEmpty());
    a = call(u"POST"_s, u"/api/v1/passport/auth/login"_s, R"({"email":"demo@velmora.test","password":"wrong"})");
    QCOMPARE(a.status, 400);
    QCOMPARE(a.json().value(u"message"_s).toString(), u"邮箱或密码错误"_s);
    QCOMPARE(call(u"GET"_s, u"/api/v1/user/info"_s, {}, u"Bearer forged"_s).status, 403);
    a = call(u"POST"_s, u"/api/v1/passport/auth/register"_s, R"({"email":"new@velmora.test","password":"short"})");
    QCOMPARE(a.status, 422);
    QVERIFY(a.json().contains(u"errors"_s));
    QCOMPARE(call(u"POST"_s, u"/api/v1/user/ticket/save"_s, R"({"subject":"","message":"x"})",
                  login(u"demo@velmora.test"_s, u"demo-secret-9"_s))
                 .status,
             422);
  }

  void stateSurvivesARestart() {
    QString token = login(u"demo@velmora.test"_s, u"demo-secret-9"_s);
    Answer checkin = call(u"POST"_s, u"/api/v1/user/growth/checkin"_s, {}, token);
    QCOMPARE(checkin.status, 200);
    QVERIFY(checkin.json().value(u"data"_s).toObject().value(u"total_gb"_s).toDouble() > 0);
    QCOMPARE(call(u"POST"_s, u"/api/v1/user/growth/checkin"_s, {}, token).status, 400);
    QCOMPARE(call(u"POST"_s, u"/api/v1/user/ticket/save"_s, R"({"subject":"节点","level":1,"message":"香港 01 很快"})",
                  token)
                 .status,
             200);
    QCOMPARE(call(u"POST"_s, u"/api/v1/passport/auth/register"_s,
                  R"({"email":"new@velmora.test","password":"new-pass-123"})")
                 .status,
             200);

    stop();
    QCOMPARE(QFile::permissions(dir_.filePath(u"state/state.json"_s)) & (QFile::ReadOther | QFile::ReadGroup),
             QFile::Permissions());
    start();
    token = login(u"demo@velmora.test"_s, u"demo-secret-9"_s);
    const QJsonObject checkinState = call(u"GET"_s, u"/api/v1/user/growth/status"_s, {}, token)
                                         .json()
                                         .value(u"data"_s)
                                         .toObject()
                                         .value(u"checkin"_s)
                                         .toObject();
    QVERIFY(checkinState.value(u"checked_in_today"_s).toBool());
    QVERIFY(checkinState.contains(u"today_record"_s));
    QCOMPARE(call(u"POST"_s, u"/api/v1/user/growth/checkin"_s, {}, token).status, 400);
    QVERIFY(!login(u"new@velmora.test"_s, u"new-pass-123"_s).isEmpty());
    QFile state(dir_.filePath(u"state/state.json"_s));
    QVERIFY(state.open(QIODevice::ReadOnly));
    const QByteArray saved = state.readAll();
    QVERIFY(saved.contains("香港 01 很快"));
    QVERIFY2(!saved.contains("demo-secret-9") && !saved.contains("new-pass-123"), "passwords are stored in the clear");
  }

  void endingTheDemoEndsItsNodes() {
    QList<qint64> nodes;
    QFile children(u"/proc/%1/task/%1/children"_s.arg(demo_.processId()));
    QVERIFY(children.open(QIODevice::ReadOnly));
    for (const QByteArray& c : children.readAll().split(' '))
      if (c.trimmed().toLongLong() > 0) nodes << c.trimmed().toLongLong();
    QVERIFY(!nodes.isEmpty());
    stop();
    QTest::qWait(300);
    for (qint64 pid : nodes) {
      QFile stat(u"/proc/%1/stat"_s.arg(pid));
      const QString line = stat.open(QIODevice::ReadOnly) ? QString::fromLatin1(stat.readAll()) : QString();
      QVERIFY2(line.isEmpty() || line.mid(line.lastIndexOf(u')') + 2).startsWith(u'Z'), "a node server is left");
    }
  }
};

QTEST_GUILESS_MAIN(DemoServiceTest)
#include "demo_service_test.moc"
