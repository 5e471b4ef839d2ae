/*
 * Answers a client's HTTP requests from accounts, overrides and faults held in memory, so tests
 * can set up a situation and then read back what the client sent. handleRequest wraps each request
 * in a shared responder and passes it to route, which gives /__fake/ paths to control and logs the
 * rest. route then picks an answer, a matching fault first, otherwise the release, the
 * subscription or api, and runs it at once or from a timer. api signs accounts in, and accountFor
 * finds them again by the Authorization header. reset returns to one demo account and needs
 * setOrigin before it for a full release link.
 */
#include "tools/fake-service/fake_service.h"

#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>

namespace velmora::tools {

namespace {

constexpr qint64 kGiB = 1024LL * 1024 * 1024;

QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QString methodName(QHttpServerRequest::Method m) {
  switch (m) {
    case QHttpServerRequest::Method::Get: return QStringLiteral("GET");
    case QHttpServerRequest::Method::Post: return QStringLiteral("POST");
    case QHttpServerRequest::Method::Put: return QStringLiteral("PUT");
    case QHttpServerRequest::Method::Delete: return QStringLiteral("DELETE");
    default: return QStringLiteral("OTHER");
  }
}

// HTTP header names ignore case, hence the compare. An absent header gives the same empty result
// as an empty one, which accountFor treats as not signed in.
QByteArray header(const QHttpServerRequest& req, const QByteArray& name) {
  for (const auto& [k, v] : req.headers()) {
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  }
  return {};
}

// Replaces top-level keys one by one, nested objects whole. A JSON null is stored like other
// values, which lets subscriptionFor later read it as an order to drop that key.
QJsonObject merged(QJsonObject base, const QJsonObject& over) {
  for (auto it = over.begin(); it != over.end(); ++it) {
    if (it.value().isUndefined()) {
      base.remove(it.key());
    } else {
      base.insert(it.key(), it.value());
    }
  }
  return base;
}

QJsonObject invalid(const QString& field, const QString& message) {
  return {{"message", message}, {"errors", QJsonObject{{field, QJsonArray{message}}}}};
}

}  // namespace

FakeService::FakeService(QString subscriptionYaml, QObject* parent)
    : QAbstractHttpServer(parent), defaultYaml_(std::move(subscriptionYaml)) {
  reset();
}

// Replaces the accounts, so earlier sign-ins and subscription tokens stop working. origin_ is
// kept, and answers still waiting on a timer are not cancelled.
void FakeService::reset() {
  accounts_.clear();
  Account demo;
  demo.password = QStringLiteral("demo-pass-123");
  demo.subToken = newToken(16);
  accounts_.insert(QStringLiteral("demo@velmora.test"), demo);
  faults_.clear();
  subscriptionOverride_ = {};
  growthOverride_ = {};
  release_ = QJsonObject{{"version", "2.1.0"},
                         {"installer_url", origin_ + "/downloads/windows/Velmora-Windows-2.1.0-Setup.exe"},
                         {"notes", QStringLiteral("新增节点测速并发、修复托盘状态偶发不同步")}};
  yaml_ = defaultYaml_;
  delayMs_ = 0;
  requests_ = {};
  // inflight_ itself must not be zeroed, since each waiting timer will still subtract one and
  // would drive it below zero. With two answers waiting, the peak restarts at 2.
  maxInflight_ = inflight_;
}

QString FakeService::newToken(int bytes) const {
  QByteArray raw(bytes, Qt::Uninitialized);
  // Fills the bytes left uninitialized above; bounded(256) gives 0 to 255. Hex doubles the length,
  // so newToken(16) is 32 characters, none of which needs escaping in a URL.
  for (char& c : raw) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
  return QString::fromLatin1(raw.toHex());
}

bool FakeService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  // Shared because a delayed answer outlives this call: the lambdas in route keep copies, and the
  // responder goes away with the last one.
  auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
  route(request, responder);
  return true;
}

void FakeService::missingHandler(const QHttpServerRequest&, QTcpSocket*) {}

void FakeService::send(const Responder& r, int status, const QByteArray& body, const QByteArray& contentType) {
  r->write(body, contentType, static_cast<QHttpServerResponder::StatusCode>(status));
}

void FakeService::sendJson(const Responder& r, int status, const QJsonObject& body) {
  send(r, status, compact(body), "application/json");
}

FakeService::Account* FakeService::accountFor(const QByteArray& authorization) {
  if (authorization.isEmpty()) return nullptr;
  // The whole header value is compared, Bearer prefix included. An account that has not logged in
  // has an empty token and is skipped. The result points into accounts_, so it must not be kept
  // across an insert or a reset.
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
    if (!it->token.isEmpty() && it->token.toUtf8() == authorization) return &it.value();
  }
  return nullptr;
}

void FakeService::route(const QHttpServerRequest& request, const Responder& r) {
  const QString path = request.url().path();
  const QString method = methodName(request.method());
  const QJsonObject body = QJsonDocument::fromJson(request.body()).object();

  // Control calls leave before the log, the faults and the delay, so a test can still steer a
  // service that is set to fail or stall, and its own calls stay out of the log and maxInflight.
  if (path.startsWith("/__fake/")) return control(path, method, body, r);

  requests_.append(QJsonObject{{"method", method},
                               {"path", path},
                               {"query", request.url().query()},
                               {"authorization", QString::fromUtf8(header(request, "Authorization"))},
                               {"userAgent", QString::fromUtf8(header(request, "User-Agent"))},
                               {"accept", QString::fromUtf8(header(request, "Accept"))},
                               {"contentType", QString::fromUtf8(header(request, "Content-Type"))},
                               {"body", QString::fromUtf8(request.body())},
                               {"at", QDateTime::currentMSecsSinceEpoch()}});

  // The answer is worked out now but may leave later (a slow service, or a slow fault).
  int delay = delayMs_;
  // Holds the work, not finished bytes: a delayed answer reads release_, yaml_ and accounts_ when
  // it runs, and a delayed login changes the token then. What the lambdas need from the request is
  // copied, as they may run after route returns.
  std::function<void()> answer;
  for (qsizetype i = 0; i < faults_.size(); ++i) {
    Fault& f = faults_[i];
    if (f.path != path) continue;
    // The fault's delay replaces the service-wide one even when it is 0: with delayMs_ at 500 and
    // a fault at 0, the fault goes out at once.
    delay = f.delayMs;
    // Copied first because removeAt destroys what f refers to. With times at 2, the first match
    // leaves 1 and the second reaches 0 and removes the fault.
    const Fault copy = f;
    if (f.times > 0 && --f.times == 0) faults_.removeAt(i);
    answer = [this, r, copy] { send(r, copy.status, copy.body, copy.contentType.isEmpty() ? "application/json" : copy.contentType); };
    break;
  }
  if (!answer) {
    const QByteArray authorization = header(request, "Authorization");
    const QUrlQuery query(request.url());
    if (path == "/downloads/windows/latest.json") {
      answer = [this, r] {
        if (!release_.isObject()) return send(r, 404, "<html><body>404 Not Found</body></html>", "text/html");
        sendJson(r, 200, release_.toObject());
      };
    } else if (path == "/api/v1/client/subscribe") {
      // This path has to be tested before the /api/v1/ prefix below, which would send it to api
      // and a 404. The token in the query identifies the account, so the Authorization header
      // plays no part.
      const QString token = query.queryItemValue("token");
      answer = [this, r, token] {
        for (const Account& a : accounts_) {
          if (a.subToken == token) return send(r, 200, yaml_.toUtf8(), "text/yaml; charset=utf-8");
        }
        send(r, 403, "{\"message\":\"订阅令牌无效\"}", "application/json");
      };
    } else if (path.startsWith("/api/v1/")) {
      // Drops the seven characters of /api/v1 and keeps the next slash: /api/v1/user/info becomes
      // /user/info, the form api compares with.
      const QString endpoint = path.mid(7);
      answer = [this, endpoint, method, body, authorization, r] { api(endpoint, method, body, authorization, r); };
    } else {
      answer = [this, r] { send(r, 404, "<html><body>404 Not Found</body></html>", "text/html"); };
    }
  }

  // Counted on arrival, so slow requests that overlap add up: three that wait together bring an
  // idle service's inflight_ to 3.
  ++inflight_;
  maxInflight_ = std::max(maxInflight_, inflight_);
  auto finish = [this, answer] {
    --inflight_;
    answer();
  };
  if (delay > 0) {
    // The client may give up before a slow answer is due; its socket is gone by then.
    QPointer<QTcpSocket> socket(r->socket());
    // Passing this as context stops the timer if the service is destroyed first. When the client
    // has gone, the answer is skipped along with the changes it would make, such as a new login
    // token, but the count still has to come down.
    QTimer::singleShot(delay, this, [this, finish, socket] {
      if (socket) {
        finish();
      } else {
        --inflight_;
      }
    });
  } else {
    finish();
  }
}

void FakeService::control(const QString& path, const QString& method, const QJsonObject& body, const Responder& r) {
  if (path == "/__fake/reset" && method == "POST") {
    reset();
    return sendJson(r, 200, {{"ok", true}});
  }
  if (path == "/__fake/requests") {
    return sendJson(r, 200, {{"requests", requests_}, {"maxInflight", maxInflight_}});
  }
  if (path == "/__fake/faults" && method == "POST") {
    // Each post replaces the whole list, so an empty one clears the faults. Order matters, since
    // route takes the first with an equal path.
    faults_.clear();
    for (const QJsonValue& v : body.value("faults").toArray()) {
      const QJsonObject o = v.toObject();
      Fault f;
      f.path = o.value("path").toString();
      f.status = o.value("status").toInt(500);
      f.body = o.value("body").toString().toUtf8();
      f.contentType = o.value("contentType").toString().toUtf8();
      f.delayMs = o.value("delayMs").toInt(0);
      f.times = o.value("times").toInt(-1);
      faults_.append(f);
    }
    return sendJson(r, 200, {{"ok", true}});
  }
  if (path == "/__fake/state" && method == "POST") {
    if (body.contains("subscription")) subscriptionOverride_ = merged(subscriptionOverride_, body.value("subscription").toObject());
    if (body.contains("growth")) growthOverride_ = merged(growthOverride_, body.value("growth").toObject());
    if (body.contains("release")) release_ = body.value("release");
    if (body.contains("delayMs")) delayMs_ = body.value("delayMs").toInt();
    if (body.contains("subscriptionBody")) yaml_ = body.value("subscriptionBody").toString();
    // Starts a new measurement of the peak with each state post.
    maxInflight_ = inflight_;
    return sendJson(r, 200, {{"ok", true}});
  }
  sendJson(r, 404, {{"message", "unknown control route"}});
}

QJsonObject FakeService::subscriptionFor(const QString& email, const Account& a) const {
  // Read afresh on each call, so expired_at lies 90 * 86400 = 7776000 seconds ahead unless a test
  // overrides it.
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  // Traffic is in bytes here, 20 of 200 GiB used, whereas /user/plan/fetch lists plan 2 with a
  // plain 200; change both together.
  QJsonObject s{{"plan_id", 2},
                {"plan", QJsonObject{{"id", 2}, {"name", QStringLiteral("季付畅享版")}}},
                {"token", a.subToken},
                {"email", email},
                {"u", 3 * kGiB},
                {"d", 17 * kGiB},
                {"transfer_enable", 200 * kGiB},
                {"expired_at", now + 90 * 86400},
                {"reset_day", 12},
                {"subscribe_url", origin_ + "/api/v1/client/subscribe?token=" + a.subToken},
                {"is_free_tier", false}};
  for (auto it = subscriptionOverride_.begin(); it != subscriptionOverride_.end(); ++it) {
    // A null override removes the member: {"expired_at":null} gives an answer without expired_at,
    // not one where it is null.
    if (it.value().isNull()) {
      s.remove(it.key());
    } else {
      s.insert(it.key(), it.value());
    }
  }
  return s;
}

QJsonObject FakeService::growthFor(const Account& a) const {
  QJsonObject checkin{{"can_checkin", !a.checkedInToday},
                      {"checked_in_today", a.checkedInToday},
                      {"streak_days", a.streak},
                      {"next_streak_target", 7},
                      {"next_streak_bonus_gb", 5},
                      {"total_gb", 12.5},
                      {"week_calendar", QJsonArray{QJsonObject{{"label", "一"}, {"checked", true}, {"total_gb", 1.2}},
                                                   QJsonObject{{"label", "二"}, {"checked", true}, {"total_gb", 0.8}},
                                                   QJsonObject{{"label", "三"}, {"checked", a.checkedInToday}, {"total_gb", 0}}}}};
  if (a.checkedInToday) checkin.insert("today_record", QJsonObject{{"total_gb", 1.5}, {"luck_label", QStringLiteral("小有收获")}});
  QJsonObject g{{"checkin", checkin},
                {"referral", QJsonObject{{"invited_register_count", 4},
                                         {"total_traffic_gb", 8.0},
                                         {"total_balance_cents", 1680},
                                         {"cashback_min_pct", "10"},
                                         {"cashback_max_pct", 25},
                                         {"paid_invite_bonus_gb", 10},
                                         {"tiers", QJsonArray{QJsonObject{{"plan", "月付"}, {"spec", "100GB"}, {"cashback", "¥2"}}}}}},
                {"coupons", QJsonObject{{"active", QJsonArray{QJsonObject{{"code", "LUMO90"}, {"name", "LUMO邀请函"},
                                                                          {"discount_percent", 10}, {"zhe_label", "9折"},
                                                                          {"never_expires", true}}}}}},
                {"trial", QJsonObject{{"can_claim", false}, {"eligible_gb", 7}, {"hours", 72}}}};
  // Replaces whole top-level members, so overriding trial with just can_claim loses eligible_gb
  // and hours. Unlike in subscriptionFor, a null stays in the answer as null.
  for (auto it = growthOverride_.begin(); it != growthOverride_.end(); ++it) g.insert(it.key(), it.value());
  return g;
}

void FakeService::api(const QString& path, const QString& method, const QJsonObject& body, const QByteArray& authorization,
                      const Responder& r) {
  auto ok = [this, r](const QJsonValue& data) { sendJson(r, 200, {{"data", data}}); };

  if (path == "/guest/comm/config") {
    return ok(QJsonObject{{"is_email_verify", 0}, {"is_invite_force", 0}, {"app_description", "Velmora"},
                          {"tos_url", origin_ + "/tos"}});
  }
  if (path == "/passport/auth/login" && method == "POST") {
    const QString email = body.value("email").toString();
    if (email.isEmpty()) return sendJson(r, 422, invalid("email", QStringLiteral("邮箱不能为空")));
    auto it = accounts_.find(email);
    if (it == accounts_.end() || it->password != body.value("password").toString()) {
      return sendJson(r, 400, {{"message", QStringLiteral("邮箱或密码错误")}});
    }
    // Overwrites the earlier token, so a second login ends the first session. subToken stays as it
    // was, and subscription links handed out before keep working.
    it->token = "Bearer " + newToken(20);
    return ok(QJsonObject{{"token", it->subToken}, {"auth_data", it->token}, {"is_admin", 0}});
  }
  if (path == "/passport/auth/register" && method == "POST") {
    const QString email = body.value("email").toString();
    if (accounts_.contains(email)) return sendJson(r, 422, invalid("email", QStringLiteral("邮箱已在系统中存在")));
    // A password of 7 UTF-16 units is refused and one of 8 passes.
    if (body.value("password").toString().size() < 8) return sendJson(r, 422, invalid("password", QStringLiteral("密码必须大于8个字符")));
    Account a;
    a.password = body.value("password").toString();
    a.subToken = newToken(16);
    // Registering also signs the account in. Both tokens must be set before the insert, which
    // stores a copy.
    a.token = "Bearer " + newToken(20);
    accounts_.insert(email, a);
    return ok(QJsonObject{{"token", a.subToken}, {"auth_data", a.token}});
  }
  if (path == "/passport/auth/forget" && method == "POST") {
    // Codes are not stored, so a non-empty one is enough. An address without an account changes
    // nothing and still gets true.
    if (body.value("email_code").toString().isEmpty()) return sendJson(r, 422, invalid("email_code", QStringLiteral("邮箱验证码有误")));
    auto it = accounts_.find(body.value("email").toString());
    if (it != accounts_.end()) it->password = body.value("password").toString();
    return ok(true);
  }
  if (path == "/passport/comm/sendEmailVerify" && method == "POST") return ok(true);

  Account* account = accountFor(authorization);
  // Past this check account is non-null for /user/ paths, while other paths go on with it null, so
  // a route added below outside /user/ must not dereference it.
  if (path.startsWith("/user/") && !account) {
    return sendJson(r, 403, {{"message", QStringLiteral("未登录或登陆已过期")}});
  }
  // An account does not hold its own email, so the key is found by comparing addresses. This works
  // because nothing has been inserted since accountFor ran.
  QString who;
  for (auto it = accounts_.cbegin(); it != accounts_.cend(); ++it) {
    if (&it.value() == account) who = it.key();
  }

  if (path == "/user/info") {
    return ok(QJsonObject{{"email", who}, {"balance", 1250}, {"commission_balance", 0},
                          {"created_at", 1735689600}, {"uuid", "5a1c6a2e-3f0b-4d6a-9b7e-2c8f4a9d1e01"}});
  }
  if (path == "/user/getSubscribe") return ok(subscriptionFor(who, *account));
  if (path == "/user/plan/fetch") {
    return ok(QJsonArray{
        QJsonObject{{"id", 1}, {"name", QStringLiteral("月付基础版")}, {"transfer_enable", 100}, {"month_price", 1000}},
        QJsonObject{{"id", 2}, {"name", QStringLiteral("季付畅享版")}, {"transfer_enable", 200}, {"quarter_price", 4500},
                    {"half_year_price", 8000}},
        QJsonObject{{"id", 3}, {"name", QStringLiteral("不限时按量 50G")}, {"transfer_enable", 50}, {"onetime_price", 2500}},
        QJsonObject{{"id", 4}, {"name", QStringLiteral("Quillo 体验")}, {"transfer_enable", 7}, {"onetime_price", 0}},
        QJsonObject{{"id", 5}, {"name", QStringLiteral("内部保留")}, {"transfer_enable", 1}, {"onetime_price", 10000000}},
    });
  }
  if (path == "/user/growth/status") return ok(growthFor(*account));
  if (path == "/user/growth/checkin" && method == "POST") {
    // No clock stands behind this flag: it stays set until reset. The demo account starts with a
    // streak of 3, so its first check-in answers 4.
    if (account->checkedInToday) return sendJson(r, 400, {{"message", QStringLiteral("今天已经签到过了，明天再来吧")}});
    account->checkedInToday = true;
    ++account->streak;
    return ok(QJsonObject{{"base_gb", 1.0}, {"streak_bonus_gb", 0}, {"total_gb", 1.5}, {"streak_days", account->streak},
                          {"luck_label", QStringLiteral("小有收获")}});
  }
  if (path == "/user/invite/fetch") {
    QJsonArray codes;
    for (const QString& c : account->inviteCodes) codes.append(QJsonObject{{"code", c}, {"status", 0}});
    return ok(QJsonObject{{"codes", codes}, {"stat", QJsonArray{4, 0, 0, 10, 0}}});
  }
  if (path == "/user/invite/save") {
    // The upper bound is exclusive, so codes run from VM100000 to VM999998.
    account->inviteCodes.append(QStringLiteral("VM%1").arg(QRandomGenerator::global()->bounded(100000, 999999)));
    return ok(true);
  }
  if (path == "/user/ticket/save" && method == "POST") {
    if (body.value("subject").toString().trimmed().isEmpty()) return sendJson(r, 422, invalid("subject", QStringLiteral("工单主题不能为空")));
    if (body.value("message").toString().trimmed().isEmpty()) return sendJson(r, 422, invalid("message", QStringLiteral("消息不能为空")));
    return ok(true);
  }
  sendJson(r, 404, {{"message", QStringLiteral("请求的接口不存在")}});
}

}  // namespace velmora::tools
