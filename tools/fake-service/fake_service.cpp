/*
 * Answers HTTP requests from in-memory state that control routes can change. A request goes from
 * handleRequest to route, which either hands it to control or logs it, chooses a scripted fault or
 * a normal answer as a closure, and runs that closure at once or from a timer. The closures read
 * accounts, overrides and variants only when they run, so a state change made during a delay shows
 * in the answer. Call setOrigin before reset, because reset builds the installer address from the
 * origin, and call setVariants after reset, which clears the variants.
 */
#include "tools/fake-service/fake_service.h"

#include <QDate>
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

using namespace Qt::Literals::StringLiterals;

namespace {

// The LL suffix makes the product 64-bit; 200 * kGiB is 214748364800, far beyond a 32-bit int.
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

// Header names are matched without regard to case and the first match wins. A missing header gives
// an empty array, so callers cannot tell it from an empty one.
QByteArray header(const QHttpServerRequest& req, const QByteArray& name) {
  for (const auto& [k, v] : req.headers()) {
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  }
  return {};
}

// The merge is shallow: a nested object in `over` replaces the one in `base` as a whole. A JSON
// null is not undefined, so it is stored as null, and subscriptionFor later reads that as an order
// to drop the member.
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

// Named account scenarios. Variants of one group exclude each other; without any the
// account is a paying one with one coupon, check-in open and the four listed plans.
struct Variant {
  QLatin1StringView name;
  QLatin1StringView group;
  QLatin1StringView what;
};
// The names must match the literals passed to has() exactly, since a misspelt literal would just
// read as a variant that is off. "checkin-open" is tested by no has() call: choosing it keeps the
// default behaviour and, through its group, shuts out the other two check-in variants.
constexpr Variant kVariants[] = {
    {"no-growth"_L1, "growth"_L1, "the growth status route answers 404, as a service without rewards data"_L1},
    {"partner"_L1, "referral"_L1, "the account is a channel partner with its own invitation code"_L1},
    {"legacy-notice"_L1, "notice"_L1, "a promotional notice with a check-in hint and a tier suffix"_L1},
    {"trial"_L1, "trial"_L1, "the free trial can be claimed"_L1},
    {"coupons-none"_L1, "coupons"_L1, "no active coupons"_L1},
    {"coupons-some"_L1, "coupons"_L1, "three active coupons, one without a discount label and time-limited"_L1},
    {"checkin-open"_L1, "checkin"_L1, "check-in offered and not done today (the default)"_L1},
    {"checkin-closed"_L1, "checkin"_L1, "check-in not offered (no paid subscription); a check-in is refused"_L1},
    {"checkin-done"_L1, "checkin"_L1, "already checked in today"_L1},
    {"plans-half-year"_L1, "plans"_L1, "seven paid plans, several with half-year prices, and a free one"_L1},
    {"plans-no-half-year"_L1, "plans"_L1, "paid plans without half-year prices, and a free one"_L1},
};

// The comparison is exact, including case. The pointer refers to the static table, so it stays
// valid for the whole run.
const Variant* findVariant(QStringView name) {
  for (const Variant& v : kVariants) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

// The same text goes in twice, as the general message and as a one-element list under the field's
// name, so a client can read either place.
QJsonObject invalid(const QString& field, const QString& message) {
  return {{"message", message}, {"errors", QJsonObject{{field, QJsonArray{message}}}}};
}

}  // namespace

FakeService::FakeService(QString subscriptionYaml, QObject* parent)
    : QAbstractHttpServer(parent), defaultYaml_(std::move(subscriptionYaml)) {
  // The origin is still empty here, so the installer address built by this first reset has no host
  // until setOrigin and another reset have run.
  reset();
}

// Returns to one demo account with fresh random tokens, so every token handed out earlier stops
// working. Delayed answers that are still waiting are not cancelled; they run against the new
// state.
void FakeService::reset() {
  accounts_.clear();
  Account demo;
  demo.password = QStringLiteral("demo-pass-123");
  demo.subToken = newToken(16);
  accounts_.insert(QStringLiteral("demo@velmora.test"), demo);
  faults_.clear();
  subscriptionOverride_ = {};
  growthOverride_ = {};
  variants_ = {};
  // The origin is copied into the text here, unlike subscribe_url, which is put together on each
  // request. A later setOrigin alone leaves this address as it was.
  release_ = QJsonObject{{"version", "2.1.0"},
                         {"installer_url", origin_ + "/downloads/windows/Velmora-Windows-2.1.0-Setup.exe"},
                         {"notes", QStringLiteral("新增节点测速并发、修复托盘状态偶发不同步")}};
  yaml_ = defaultYaml_;
  delayMs_ = 0;
  requests_ = {};
  // inflight_ itself is not zeroed, because waiting answers will still decrement it; clearing it
  // would send the count below zero. The peak restarts from the requests still open.
  maxInflight_ = inflight_;
}

// All names are checked before anything is assigned, so a refused list leaves the old set in
// force. An empty list is valid and clears the set. Giving one name twice is refused too: the
// second time its group is already in the list.
bool FakeService::setVariants(const QStringList& names, QString* error) {
  QStringList groups;
  for (const QString& name : names) {
    const Variant* v = findVariant(name);
    if (!v) {
      if (error) *error = u"unknown variant: "_s + name;
      return false;
    }
    if (groups.contains(QString(v->group))) {
      if (error) *error = u"two variants of the group "_s + v->group + u": "_s + names.join(u", "_s);
      return false;
    }
    groups.append(QString(v->group));
  }
  variants_ = names;
  // A finished check-in is a fact of the account, so a later check-in is refused as well.
  for (Account& a : accounts_) a.checkedInToday = has("checkin-done"_L1);
  return true;
}

QJsonObject FakeService::describeVariants() {
  QJsonObject out;
  for (const Variant& v : kVariants)
    out.insert(QString(v.name), QJsonObject{{"group", QString(v.group)}, {"what", QString(v.what)}});
  return out;
}

// Each byte becomes two hex digits, so newToken(16) gives 32 characters. The buffer can start
// uninitialized because the loop overwrites every byte.
QString FakeService::newToken(int bytes) const {
  QByteArray raw(bytes, Qt::Uninitialized);
  for (char& c : raw) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
  return QString::fromLatin1(raw.toHex());
}

bool FakeService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  // The responder can be moved but not copied, while the closures kept in std::function must be
  // copyable. The shared pointer solves that and keeps the responder alive until a delayed answer
  // has been sent.
  auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
  route(request, responder);
  // Returning true tells the base class that the request is taken, even when the answer is sent
  // later. Unknown paths get their 404 from route or api, not from missingHandler.
  return true;
}

// The base class declares this pure virtual, so it needs a body; handleRequest accepts each
// request, which leaves nothing to do here.
void FakeService::missingHandler(const QHttpServerRequest&, QTcpSocket*) {}

void FakeService::send(const Responder& r, int status, const QByteArray& body, const QByteArray& contentType) {
  // The cast lets a scripted fault use a status number that has no named enumerator.
  r->write(body, contentType, static_cast<QHttpServerResponder::StatusCode>(status));
}

void FakeService::sendJson(const Responder& r, int status, const QJsonObject& body) {
  send(r, status, compact(body), "application/json");
}

// The whole header value is compared, because the stored token already includes the "Bearer "
// prefix. Accounts that have not logged in have an empty token and are skipped. The pointer leads
// into the hash, so it must not be kept across an insert or a reset.
FakeService::Account* FakeService::accountFor(const QByteArray& authorization) {
  if (authorization.isEmpty()) return nullptr;
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
    if (!it->token.isEmpty() && it->token.toUtf8() == authorization) return &it.value();
  }
  return nullptr;
}

void FakeService::route(const QHttpServerRequest& request, const Responder& r) {
  const QString path = request.url().path();
  const QString method = methodName(request.method());
  // A body that is missing, malformed or not a JSON object becomes an empty object, so handlers
  // see absent members instead of a parse error.
  const QJsonObject body = QJsonDocument::fromJson(request.body()).object();

  // Control routes leave before the log, the faults and the delay, so a test can still steer a
  // slowed service and does not find its own control calls in the log.
  if (path.startsWith("/__fake/")) return control(path, method, body, r);

  // Logged on arrival, so the list also holds requests that are answered by a fault or whose
  // client leaves before the answer.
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
  std::function<void()> answer;
  // The first fault whose path is equal wins; the query is not part of the path. Its delay
  // replaces the general one, even when it is 0. With times = 2 the first hit leaves 1 and the
  // second removes the entry, while zero or a negative value is not counted down and the fault
  // stays.
  for (qsizetype i = 0; i < faults_.size(); ++i) {
    Fault& f = faults_[i];
    if (f.path != path) continue;
    delay = f.delayMs;
    // The copy is needed because removeAt invalidates the reference f, and because the closure may
    // run long after the fault list has been replaced.
    const Fault copy = f;
    if (f.times > 0 && --f.times == 0) faults_.removeAt(i);
    answer = [this, r, copy] {
      send(r, copy.status, copy.body, copy.contentType.isEmpty() ? "application/json" : copy.contentType);
    };
    break;
  }
  // An empty function means no fault matched. The branches capture copies of the request's parts,
  // since the request object may not outlive a delay, and read the service's state when they run.
  if (!answer) {
    const QByteArray authorization = header(request, "Authorization");
    const QUrlQuery query(request.url());
    if (path == "/downloads/windows/latest.json") {
      answer = [this, r] {
        // A release set to null, or to anything else that is not an object, is served as a missing
        // file.
        if (!release_.isObject()) return send(r, 404, "<html><body>404 Not Found</body></html>", "text/html");
        sendJson(r, 200, release_.toObject());
      };
    } else if (path == "/api/v1/client/subscribe") {
      // This is the account's download token, not the one from the Authorization header. A missing
      // parameter gives an empty string, which matches no account because each one gets a subToken
      // on creation.
      const QString token = query.queryItemValue("token");
      answer = [this, r, token] {
        for (const Account& a : accounts_) {
          if (a.subToken == token) return send(r, 200, yaml_.toUtf8(), "text/yaml; charset=utf-8");
        }
        send(r, 403, "{\"message\":\"订阅令牌无效\"}", "application/json");
      };
    } else if (path.startsWith("/api/v1/")) {
      // Drops "/api/v1" but keeps the slash: "/api/v1/user/info" becomes "/user/info". The
      // subscription route shares the prefix and so has to be tested before this branch.
      const QString endpoint = path.mid(7);
      answer = [this, endpoint, method, body, authorization, r] { api(endpoint, method, body, authorization, r); };
    } else {
      answer = [this, r] { send(r, 404, "<html><body>404 Not Found</body></html>", "text/html"); };
    }
  }

  // A request counts as open from here until its answer runs. Without delays each one finishes
  // inside route and the peak is 1; two requests 50 ms apart with a 200 ms delay overlap and raise
  // it to 2.
  ++inflight_;
  maxInflight_ = std::max(maxInflight_, inflight_);
  auto finish = [this, answer] {
    --inflight_;
    answer();
  };
  if (delay > 0) {
    // The client may give up before a slow answer is due; its socket is gone by then.
    QPointer<QTcpSocket> socket(r->socket());
    // With the service as context object, the timer's callback is dropped if the service is
    // destroyed first. Both branches decrement the counter, as a client that left must not count
    // as open for ever.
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
    // Each post replaces the whole list, so an empty or absent "faults" array removes all faults.
    faults_.clear();
    for (const QJsonValue& v : body.value("faults").toArray()) {
      const QJsonObject o = v.toObject();
      Fault f;
      f.path = o.value("path").toString();
      f.status = o.value("status").toInt(500);
      f.body = o.value("body").toString().toUtf8();
      f.contentType = o.value("contentType").toString().toUtf8();
      f.delayMs = o.value("delayMs").toInt(0);
      // A fault without "times" lasts until the list is replaced or the service is reset.
      f.times = o.value("times").toInt(-1);
      faults_.append(f);
    }
    return sendJson(r, 200, {{"ok", true}});
  }
  if (path == "/__fake/variants")
    return sendJson(r, 200, {{"variants", describeVariants()}, {"active", QJsonArray::fromStringList(variants_)}});
  if (path == "/__fake/state" && method == "POST") {
    // Variants come first because they are the only part that can be refused: on a 400 none of the
    // other members has been applied yet.
    if (body.contains("variants")) {
      QStringList names;
      for (const QJsonValue& v : body.value("variants").toArray()) names.append(v.toString());
      QString error;
      if (!setVariants(names, &error)) return sendJson(r, 400, {{"message", error}});
    }
    // Patches add up over several posts. Sending {"plan":null} and then {"u":0} leaves a
    // subscription without a plan and with u at 0.
    if (body.contains("subscription"))
      subscriptionOverride_ = merged(subscriptionOverride_, body.value("subscription").toObject());
    if (body.contains("growth")) growthOverride_ = merged(growthOverride_, body.value("growth").toObject());
    // The release is replaced, not merged, and a null is kept on purpose as the sign for "no
    // release file".
    if (body.contains("release")) release_ = body.value("release");
    if (body.contains("delayMs")) delayMs_ = body.value("delayMs").toInt();
    if (body.contains("subscriptionBody")) yaml_ = body.value("subscriptionBody").toString();
    // Each accepted state post starts a new peak measurement, counting from the requests still
    // open.
    maxInflight_ = inflight_;
    return sendJson(r, 200, {{"ok", true}});
  }
  sendJson(r, 404, {{"message", "unknown control route"}});
}

// Builds the default answer anew on each call, so the expiry stays 90 days ahead of now, in
// seconds. Traffic is in bytes: 3 + 17 of 200 GiB are used.
QJsonObject FakeService::subscriptionFor(const QString& email, const Account& a) const {
  const qint64 now = QDateTime::currentSecsSinceEpoch();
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
    // An overridden null removes the member, so a test can produce an answer in which the key is
    // absent.
    if (it.value().isNull()) {
      s.remove(it.key());
    } else {
      s.insert(it.key(), it.value());
    }
  }
  return s;
}

QJsonObject FakeService::growthFor(const Account& a) const {
  const bool open = !has("checkin-closed"_L1);
  // The week ends today; the streak's days before it are checked, and today once done.
  static const QString kDays[] = {u"周一"_s, u"周二"_s, u"周三"_s, u"周四"_s, u"周五"_s, u"周六"_s, u"周日"_s};
  static const double kGains[] = {0.8, 1.2, 0.5, 1.6, 0.9, 2.0, 1.1};
  const int today = QDate::currentDate().dayOfWeek();  // 1 = Monday
  QJsonArray week;
  for (int back = 6; back >= 0; --back) {
    // `back` is the number of days before today. With a streak of 3 and no check-in today, days 1
    // to 3 are checked. After checking in the streak is 4, and the subtraction takes today out
    // again, so days 1 to 3 stay checked and today joins them.
    const bool checked = open && (back == 0 ? a.checkedInToday : back <= a.streak - (a.checkedInToday ? 1 : 0));
    // Gains go by distance from today, not by weekday. Today's 1.5 agrees with today_record and
    // with the check-in answer when no bonus is paid.
    const double gain = back == 0 ? 1.5 : kGains[back];
    // The + 7 keeps the index from going negative. On a Wednesday (3), back = 6 gives (3 - 1 - 6 +
    // 7) % 7 = 3, which is Thursday.
    week.append(QJsonObject{{"label", back == 0 ? u"今天"_s : kDays[(today - 1 - back + 7) % 7]},
                            {"checked", checked},
                            {"total_gb", checked ? gain : 0.0}});
  }
  QJsonObject checkin{{"can_checkin", open},
                      {"checked_in_today", open && a.checkedInToday},
                      {"streak_days", open ? a.streak : 0},
                      {"next_streak_target", 7},
                      {"next_streak_bonus_gb", 5},
                      {"total_gb", open ? 12.5 : 0.0},
                      {"week_calendar", open ? week : QJsonArray{}}};
  // The key is absent, not null, until today's check-in is done.
  if (open && a.checkedInToday)
    checkin.insert("today_record", QJsonObject{{"total_gb", 1.5}, {"luck_label", u"小有收获"_s}});

  QJsonArray coupons{QJsonObject{{"code", "LUMO90"},
                                 {"name", u"LUMO邀请函"_s},
                                 {"discount_percent", 10},
                                 {"zhe_label", u"9折"_s},
                                 {"never_expires", true}}};
  if (has("coupons-none"_L1)) coupons = {};
  // discount_percent is the string "15" here but a number in the other coupons, and zhe_label is
  // empty, so a client has to cope with both forms.
  if (has("coupons-some"_L1)) {
    coupons.append(QJsonObject{{"code", "SPRING15"},
                               {"name", u"春季限时券"_s},
                               {"discount_percent", "15"},
                               {"zhe_label", ""},
                               {"never_expires", false}});
    coupons.append(QJsonObject{{"code", "LUMOSHARE"},
                               {"name", u"LUMO分享卡"_s},
                               {"discount_percent", 20},
                               {"zhe_label", u"8折"_s},
                               {"never_expires", true}});
  }

  QJsonObject g{
      {"checkin", checkin},
      {"referral",
       QJsonObject{
           {"invited_register_count", 4},
           {"total_traffic_gb", 8.0},
           {"total_balance_cents", 1680},
           {"cashback_min_pct", "10"},
           {"cashback_max_pct", 25},
           {"paid_invite_bonus_gb", 10},
           {"tiers",
            QJsonArray{
                QJsonObject{{"plan", u"月付基础版"_s}, {"spec", u"100 GB / 月 · ¥10"_s}, {"cashback", "10%"}},
                QJsonObject{{"plan", u"季付畅享版"_s}, {"spec", u"200 GB / 月 · ¥45 / 季"_s}, {"cashback", "15%"}},
                QJsonObject{
                    {"plan", u"半年尊享版"_s}, {"spec", u"300 GB / 月 · ¥138 / 半年"_s}, {"cashback", "25%"}}}}}},
      {"coupons", QJsonObject{{"active", coupons}}},
      {"trial", QJsonObject{{"can_claim", has("trial"_L1)}, {"eligible_gb", 7}, {"hours", 72}}}};
  if (has("partner"_L1)) {
    g.insert("partner", QJsonObject{{"is_partner", true},
                                    {"invite_code", "LUMOVIP"},
                                    {"discount_percent", 15},
                                    {"commission_rate", "25"},
                                    {"referred_users", 36},
                                    {"paid_orders", 12},
                                    {"total_commission_cents", 45800}});
  }
  if (has("legacy-notice"_L1)) {
    g.insert("legacy_notice", QJsonObject{{"banner_title", u"老用户续费专享 · 正式套餐 8 折"_s},
                                          {"banner_desc", u"老用户续费任意正式套餐自动立减 20%，活动截至本月底。"_s},
                                          {"cta_label", u"立即续费 →"_s},
                                          {"checkin_hint", u"老用户开通任意正式套餐即可恢复每日签到与连签暴击！"_s},
                                          {"tier_suffix", u"（老用户邀新额外 +5%）"_s}});
  }
  // A null stays in the answer as null here, unlike in subscriptionFor. Sections are replaced
  // whole: an override of {"checkin":{"streak_days":6}} loses can_checkin and the calendar. The
  // account's own streak does not change.
  for (auto it = growthOverride_.begin(); it != growthOverride_.end(); ++it) g.insert(it.key(), it.value());
  return g;
}

QJsonArray FakeService::plansAnswer() const {
  // Only the prices passed in become members, so a period that is not sold has no key, while a
  // price of 0 marks a free plan. Prices are in hundredths of a yuan (1000 is ¥10), and
  // transfer_enable is in GB here, not in bytes as in the subscription.
  const auto plan = [](int id, const QString& name, int gb, std::initializer_list<std::pair<const char*, int>> prices) {
    QJsonObject p{{"id", id}, {"name", name}, {"transfer_enable", gb}};
    for (const auto& [key, cents] : prices) p.insert(QLatin1StringView(key), cents);
    return p;
  };
  // Ids belong to one plan set only: 3 is a half-year plan here and a one-time package in the
  // other two. Id 2 is the same plan in all three, which keeps the default subscription's plan_id
  // valid.
  if (has("plans-half-year"_L1)) {
    return {plan(1, u"月付基础版"_s, 100, {{"month_price", 1000}, {"half_year_price", 5000}}),
            plan(2, u"季付畅享版"_s, 200, {{"quarter_price", 4500}, {"half_year_price", 8000}}),
            plan(9, u"Quillo 体验"_s, 7, {{"onetime_price", 0}}),
            plan(3, u"半年尊享版"_s, 300, {{"half_year_price", 13800}}),
            plan(4, u"月付进阶版"_s, 150, {{"month_price", 1800}, {"quarter_price", 5000}, {"half_year_price", 9000}}),
            plan(5, u"家庭共享版"_s, 500, {{"month_price", 3000}}),
            plan(6, u"不限时按量 50G"_s, 50, {{"onetime_price", 2500}}),
            plan(7, u"不限时按量 200G"_s, 200, {{"onetime_price", 8800}})};
  }
  if (has("plans-no-half-year"_L1)) {
    return {plan(1, u"月付基础版"_s, 100, {{"month_price", 1000}}),
            plan(2, u"季付畅享版"_s, 200, {{"quarter_price", 4500}}),
            plan(3, u"不限时按量 50G"_s, 50, {{"onetime_price", 2500}}),
            plan(4, u"Quillo 体验"_s, 7, {{"onetime_price", 0}})};
  }
  // The last entry costs 10000000, or ¥100,000. Apart from its name and price nothing sets it
  // apart from the others, so a client that wants to hide it has to judge by those.
  return {plan(1, u"月付基础版"_s, 100, {{"month_price", 1000}}),
          plan(2, u"季付畅享版"_s, 200, {{"quarter_price", 4500}, {"half_year_price", 8000}}),
          plan(3, u"不限时按量 50G"_s, 50, {{"onetime_price", 2500}}),
          plan(4, u"Quillo 体验"_s, 7, {{"onetime_price", 0}}),
          plan(5, u"内部保留"_s, 1, {{"onetime_price", 10000000}})};
}

// Runs when the answer is due, not when the request arrives, so the account is looked up after any
// delay. Successes are wrapped in "data"; errors carry a "message" instead.
void FakeService::api(const QString& path, const QString& method, const QJsonObject& body,
                      const QByteArray& authorization, const Responder& r) {
  auto ok = [this, r](const QJsonValue& data) { sendJson(r, 200, {{"data", data}}); };

  if (path == "/guest/comm/config") {
    return ok(QJsonObject{
        {"is_email_verify", 0}, {"is_invite_force", 0}, {"app_description", "Velmora"}, {"tos_url", origin_ + "/tos"}});
  }
  if (path == "/passport/auth/login" && method == "POST") {
    const QString email = body.value("email").toString();
    if (email.isEmpty()) return sendJson(r, 422, invalid("email", QStringLiteral("邮箱不能为空")));
    auto it = accounts_.find(email);
    // An unknown address and a wrong password get the same answer.
    if (it == accounts_.end() || it->password != body.value("password").toString()) {
      return sendJson(r, 400, {{"message", QStringLiteral("邮箱或密码错误")}});
    }
    // A new login replaces the account's token, so the header value from an earlier login is
    // refused from now on. In the answer "token" is the download token, and "auth_data" is the
    // full Authorization value.
    it->token = "Bearer " + newToken(20);
    return ok(QJsonObject{{"token", it->subToken}, {"auth_data", it->token}, {"is_admin", 0}});
  }
  if (path == "/passport/auth/register" && method == "POST") {
    const QString email = body.value("email").toString();
    if (accounts_.contains(email)) return sendJson(r, 422, invalid("email", QStringLiteral("邮箱已在系统中存在")));
    // Seven characters are refused and eight are accepted.
    if (body.value("password").toString().size() < 8)
      return sendJson(r, 422, invalid("password", QStringLiteral("密码必须大于8个字符")));
    Account a;
    a.password = body.value("password").toString();
    a.subToken = newToken(16);
    // Registering also logs the account in, so the client can use auth_data without a separate
    // login. The account lasts until the next reset.
    a.token = "Bearer " + newToken(20);
    accounts_.insert(email, a);
    return ok(QJsonObject{{"token", a.subToken}, {"auth_data", a.token}});
  }
  if (path == "/passport/auth/forget" && method == "POST") {
    if (body.value("email_code").toString().isEmpty())
      return sendJson(r, 422, invalid("email_code", QStringLiteral("邮箱验证码有误")));
    auto it = accounts_.find(body.value("email").toString());
    // An unknown address changes nothing but still gets the success answer. A known account keeps
    // its current token, so a running session survives the password change.
    if (it != accounts_.end()) it->password = body.value("password").toString();
    return ok(true);
  }
  if (path == "/passport/comm/sendEmailVerify" && method == "POST") return ok(true);

  Account* account = accountFor(authorization);
  // Past this check the account may still be null, but only for paths outside /user/. A new route
  // that uses the account must therefore start with /user/.
  if (path.startsWith("/user/") && !account) {
    return sendJson(r, 403, {{"message", QStringLiteral("未登录或登陆已过期")}});
  }
  QString who;
  // An account does not hold its own address, which is only the hash key, so the key is found by
  // comparing element addresses.
  for (auto it = accounts_.cbegin(); it != accounts_.cend(); ++it) {
    if (&it.value() == account) who = it.key();
  }

  if (path == "/user/info") {
    return ok(QJsonObject{{"email", who},
                          {"balance", 1250},
                          {"commission_balance", 0},
                          {"created_at", 1735689600},
                          {"uuid", "5a1c6a2e-3f0b-4d6a-9b7e-2c8f4a9d1e01"}});
  }
  if (path == "/user/getSubscribe") return ok(subscriptionFor(who, *account));
  if (path == "/user/plan/fetch") return ok(plansAnswer());
  if (path == "/user/growth/status") {
    // Status and message equal those of the final fallback, so the route looks as if it did not
    // exist.
    if (has("no-growth"_L1)) return sendJson(r, 404, {{"message", u"请求的接口不存在"_s}});
    return ok(growthFor(*account));
  }
  if (path == "/user/growth/checkin" && method == "POST") {
    if (has("checkin-closed"_L1)) return sendJson(r, 400, {{"message", u"每日签到为在期正式订阅专享福利"_s}});
    if (account->checkedInToday) return sendJson(r, 400, {{"message", u"今天已经签到过了，明天再来吧"_s}});
    account->checkedInToday = true;
    ++account->streak;
    // Reaching the streak target pays its bonus on top of the draw.
    const int bonus = account->streak == 7 ? 5 : 0;
    return ok(QJsonObject{{"base_gb", 1.0},
                          {"streak_bonus_gb", bonus},
                          {"total_gb", 1.5 + bonus},
                          {"streak_days", account->streak},
                          {"luck_label", u"小有收获"_s}});
  }
  if (path == "/user/invite/fetch") {
    QJsonArray codes;
    for (const QString& c : account->inviteCodes) codes.append(QJsonObject{{"code", c}, {"status", 0}});
    // The codes come from the account, but the statistics are fixed and do not follow them.
    return ok(QJsonObject{{"codes", codes}, {"stat", QJsonArray{4, 0, 0, 10, 0}}});
  }
  if (path == "/user/invite/save") {
    // The upper bound is exclusive, so the number runs from 100000 to 999998 and has six digits.
    account->inviteCodes.append(QStringLiteral("VM%1").arg(QRandomGenerator::global()->bounded(100000, 999999)));
    return ok(true);
  }
  if (path == "/user/ticket/save" && method == "POST") {
    // Trimming makes a text of blanks count as empty. The subject is checked first, so if both are
    // empty only its error is reported. The ticket itself is not stored.
    if (body.value("subject").toString().trimmed().isEmpty())
      return sendJson(r, 422, invalid("subject", QStringLiteral("工单主题不能为空")));
    if (body.value("message").toString().trimmed().isEmpty())
      return sendJson(r, 422, invalid("message", QStringLiteral("消息不能为空")));
    return ok(true);
  }
  // Known POST routes called with another method end here too.
  sendJson(r, 404, {{"message", QStringLiteral("请求的接口不存在")}});
}

}  // namespace velmora::tools
