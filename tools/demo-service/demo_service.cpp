/*
 * Answers the HTTP requests of a small account service from memory, backed by one JSON state file.
 * A request enters through handleRequest, which serves the plain downloads itself and passes paths
 * under /api/v1/ to api; both reply through the same shared responder. accounts_ is keyed by
 * e-mail and sessions_ maps a whole Authorization header value to such a key. Changes are made in
 * memory first and then written out in full by save. load has to run before the first request
 * because it fills accounts_, and the origin has to be set by then because several answers embed
 * it.
 */
#include "tools/demo-service/demo_service.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpSocket>
#include <QUrlQuery>

using namespace Qt::Literals::StringLiterals;

namespace velmora::tools {

namespace {

// The LL suffix makes the product 64-bit from the first factor on; 200 * kGiB is 214748364800 and
// would not fit in an int.
constexpr qint64 kGiB = 1024LL * 1024 * 1024;
// A body of exactly 65536 bytes still passes, since handleRequest refuses only larger ones.
constexpr qint64 kMaxBody = 64 * 1024;
// Counted per account, because each account carries its own ticket array and save rewrites that
// array in full every time.
constexpr int kMaxTickets = 200;

QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Compares names without regard to case, as HTTP requires, and returns the first match. A missing
// header gives an empty array, which accountFor treats as not signed in.
QByteArray header(const QHttpServerRequest& req, const QByteArray& name) {
  for (const auto& [k, v] : req.headers()) {
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  }
  return {};
}

// The same text goes in twice: at the top level for a client that shows one message, and in a list
// under the field's name for one that marks the field.
QJsonObject invalid(const QString& field, const QString& message) {
  return {{"message", message}, {"errors", QJsonObject{{field, QJsonArray{message}}}}};
}

// Puts the name in quotes for the YAML flow lists, where a bare comma or bracket would end the
// item. The name itself goes in unescaped.
QString quoted(const QString& name) { return u'"' + name + u'"'; }

// Index 0 is Monday, matching the day offsets from Monday that growthFor uses as the index.
const char* const kWeekdays[] = {"一", "二", "三", "四", "五", "六", "日"};

}  // namespace

// Only stores its arguments. No file is touched until load runs, so a service without that call
// knows no accounts.
DemoService::DemoService(QString stateDir, QString geodataDir, QList<DemoNode> nodes, QObject* parent)
    : QAbstractHttpServer(parent),
      stateDir_(std::move(stateDir)),
      geodataDir_(std::move(geodataDir)),
      nodes_(std::move(nodes)) {}

// Draws from the system's random source and returns hex, so the text is twice as long as the byte
// count: newToken(16) gives 32 characters.
QString DemoService::newToken(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  QRandomGenerator::system()->generate(raw.begin(), raw.end());
  return QString::fromLatin1(raw.toHex());
}

// Hashes the salt, a colon and the password as UTF-8 and returns 64 hex digits. Stored hashes
// depend on this exact layout; changing it would lock out every account already in the state file.
QString DemoService::hashPassword(const QString& salt, const QString& password) {
  return QString::fromLatin1(
      QCryptographicHash::hash((salt + u':' + password).toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Reads the stored accounts, makes sure the demo account exists with the given password, then
// writes the result back. A state file that cannot be read or parsed stops it before save, so that
// file is left as it was.
QString DemoService::load(const QString& demoPassword) {
  QFile file(QDir(stateDir_).filePath(u"state.json"_s));
  // A missing file is the normal first start, not an error.
  if (file.exists()) {
    if (!file.open(QIODevice::ReadOnly)) return u"cannot read "_s + file.fileName() + u": "_s + file.errorString();
    QJsonParseError error{};
    const QJsonObject root = QJsonDocument::fromJson(file.readAll(), &error).object();
    if (error.error != QJsonParseError::NoError)
      return file.fileName() + u" is not valid JSON: "_s + error.errorString();
    const QJsonObject accounts = root.value(u"accounts"_s).toObject();
    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
      const QJsonObject o = it.value().toObject();
      Account a;
      a.salt = o.value(u"salt"_s).toString();
      a.passwordHash = o.value(u"passwordHash"_s).toString();
      a.subToken = o.value(u"subToken"_s).toString();
      for (const QJsonValue& c : o.value(u"inviteCodes"_s).toArray()) a.inviteCodes.append(c.toString());
      for (const QJsonValue& c : o.value(u"checkins"_s).toArray()) {
        const QJsonObject co = c.toObject();
        const QDate day = QDate::fromString(co.value(u"day"_s).toString(), Qt::ISODate);
        // A check-in without a valid date is dropped. The others keep their stored order, which
        // the check-in handler relies on when it looks only at the last entry.
        if (day.isValid()) a.checkins.append({day, co.value(u"gb"_s).toDouble(), co.value(u"luck"_s).toString()});
      }
      a.tickets = o.value(u"tickets"_s).toArray();
      a.createdAt = o.value(u"createdAt"_s).toInteger();
      a.demo = o.value(u"demo"_s).toBool();
      // A record lacking either value could not be used for a download or a sign-in, so it is
      // skipped. The save at the end then removes it from the file too.
      if (a.subToken.isEmpty() || a.passwordHash.isEmpty()) continue;
      accounts_.insert(it.key(), a);
    }
  }
  if (!accounts_.contains(QString::fromLatin1(kDemoEmail))) {
    // A new demo account looks lived in: three days of check-ins before today.
    Account a;
    a.demo = true;
    a.salt = newToken(8);
    a.passwordHash = hashPassword(a.salt, demoPassword);
    a.subToken = newToken(16);
    // Dated 41 days back. subscriptionFor adds 131 days to this value, so the plan of a new demo
    // account runs out 90 days after its creation.
    a.createdAt = QDateTime::currentSecsSinceEpoch() - 41 * 86400;
    const QDate today = QDate::currentDate();
    // These add up to 4.6 GB and give a streak of 3 before today's check-in, because streakOf
    // starts from yesterday while today is still open.
    a.checkins = {{today.addDays(-3), 1.2, u"小有收获"_s},
                  {today.addDays(-2), 0.8, u"稳稳到手"_s},
                  {today.addDays(-1), 2.6, u"手气爆棚"_s}};
    a.inviteCodes = {u"VMDEMO8"_s};
    accounts_.insert(QString::fromLatin1(kDemoEmail), a);
  } else if (!demoPassword.isEmpty()) {
    // A known demo account takes over the password of this start, hashed with its stored salt. Its
    // check-ins, tickets and subscription token stay, so subscription addresses handed out earlier
    // keep working.
    Account& a = accounts_[QString::fromLatin1(kDemoEmail)];
    a.passwordHash = hashPassword(a.salt, demoPassword);
  }
  // Saving even when nothing changed shows at start, not at the first check-in, that the state
  // directory cannot be written.
  return save();
}

// Writes all accounts, not just the changed one, and returns an error text that is empty on
// success. Memory is not rolled back here; a caller that wants to undo its change has to do so
// itself.
QString DemoService::save() {
  QJsonObject accounts;
  for (auto it = accounts_.cbegin(); it != accounts_.cend(); ++it) {
    const Account& a = it.value();
    QJsonArray checkins;
    for (const auto& c : a.checkins)
      checkins.append(QJsonObject{{"day", c.day.toString(Qt::ISODate)}, {"gb", c.gb}, {"luck", c.luck}});
    accounts.insert(it.key(), QJsonObject{{"salt", a.salt},
                                          {"passwordHash", a.passwordHash},
                                          {"subToken", a.subToken},
                                          {"inviteCodes", QJsonArray::fromStringList(a.inviteCodes)},
                                          {"checkins", checkins},
                                          {"tickets", a.tickets},
                                          {"createdAt", a.createdAt},
                                          {"demo", a.demo}});
  }
  QDir().mkpath(stateDir_);
  // QSaveFile writes to a temporary file and replaces the old one only in commit, so a crash
  // halfway leaves the previous state intact.
  QSaveFile file(QDir(stateDir_).filePath(u"state.json"_s));
  if (!file.open(QIODevice::WriteOnly)) return u"cannot write "_s + file.fileName() + u": "_s + file.errorString();
  // Restricted before the content goes in, because the file holds password hashes and subscription
  // tokens.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(QJsonDocument(QJsonObject{{"accounts", accounts}}).toJson(QJsonDocument::Indented));
  // An earlier failed write also makes commit fail, which is why the result of write is not looked
  // at.
  if (!file.commit()) return u"cannot write "_s + file.fileName() + u": "_s + file.errorString();
  return {};
}

// Tests the paths from top to bottom, and the first match replies. Every branch returns true,
// which tells the base class that the request has been dealt with.
bool DemoService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  // A responder can be moved but not copied. The shared pointer lets it be passed through api and
  // captured by the lambda there.
  auto r = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
  const QString path = request.url().path();
  const bool post = request.method() == QHttpServerRequest::Method::Post;
  // Comes before any routing, so that the limit holds for every path and no oversized body reaches
  // the JSON parser.
  if (request.body().size() > kMaxBody) {
    sendJson(r, 413, {{"message", QStringLiteral("请求内容过大")}});
    return true;
  }
  if (path == u"/generate_204"_s) {
    // The groups' health checks: answered here, they work on a machine without a network.
    send(r, 204, {}, "text/plain");
    return true;
  }
  if (path == u"/downloads/windows/latest.json"_s) {
    sendJson(r, 200,
             {{"version", "2.0.1"},
              {"installer_url", origin_ + "/downloads/windows/Velmora-Windows-2.0.1-Setup.exe"},
              {"notes", QStringLiteral("节点测速并发、托盘状态同步更稳定")}});
    return true;
  }
  if (path == u"/api/v1/client/subscribe"_s) {
    const QString token = QUrlQuery(request.url()).queryItemValue(u"token"_s);
    // The token alone picks the account here; no session is needed, so a client can fetch the
    // document with nothing but its address. An empty token never matches.
    for (auto it = accounts_.cbegin(); it != accounts_.cend(); ++it) {
      if (!token.isEmpty() && it->subToken == token) {
        send(r, 200, subscriptionYaml(it.key()).toUtf8(), "text/yaml; charset=utf-8");
        return true;
      }
    }
    send(r, 403, compact({{"message", QStringLiteral("订阅令牌无效")}}), "application/json");
    return true;
  }
  if (path.startsWith(u"/geodata/"_s)) {
    // The prefix "/geodata/" has 9 characters, so what remains is the bare file name.
    const QString name = path.mid(9);
    // Only the files this service wrote itself, by their plain names.
    if (name == u"country.mmdb"_s || name == u"asn.mmdb"_s) {
      QFile file(QDir(geodataDir_).filePath(name));
      // A database that cannot be opened falls through to the same 404 as an unknown name.
      if (file.open(QIODevice::ReadOnly)) {
        send(r, 200, file.readAll(), "application/octet-stream");
        return true;
      }
    }
    send(r, 404, "not found\n", "text/plain");
    return true;
  }
  if (path.startsWith(u"/api/v1/"_s)) {
    QJsonObject body;
    // An empty body is accepted and leaves an empty object, which GET requests rely on. Handlers
    // then read missing fields as empty strings and reject them where a value is needed.
    if (!request.body().isEmpty()) {
      QJsonParseError error{};
      body = QJsonDocument::fromJson(request.body(), &error).object();
      if (error.error != QJsonParseError::NoError) {
        sendJson(r, 400, {{"message", QStringLiteral("请求格式错误")}});
        return true;
      }
    }
    // Position 7 keeps the slash, so /api/v1/user/info arrives as /user/info. Any method other
    // than POST is passed on as GET.
    api(path.mid(7), post ? u"POST"_s : u"GET"_s, body, header(request, "Authorization"), r);
    return true;
  }
  send(r, 404, "<html><body>404 Not Found</body></html>", "text/html");
  return true;
}

// The base class demands this override. It stays empty because handleRequest never returns false.
void DemoService::missingHandler(const QHttpServerRequest&, QTcpSocket*) {}

void DemoService::send(const Responder& r, int status, const QByteArray& body, const QByteArray& contentType) {
  r->write(body, contentType, static_cast<QHttpServerResponder::StatusCode>(status));
}

void DemoService::sendJson(const Responder& r, int status, const QJsonObject& body) {
  send(r, status, compact(body), "application/json");
}

// Looks up the whole header value, including its "Bearer " prefix, as login and register stored
// it. Returns null when there is no session or its account is gone, and sets email only on
// success. The pointer leads into accounts_, so it must not be used after an insert or a removal
// there.
DemoService::Account* DemoService::accountFor(const QByteArray& authorization, QString* email) {
  auto it = sessions_.constFind(QString::fromUtf8(authorization));
  if (authorization.isEmpty() || it == sessions_.cend()) return nullptr;
  auto account = accounts_.find(it.value());
  if (account == accounts_.end()) return nullptr;
  *email = account.key();
  return &account.value();
}

// Builds the text piece by piece: general settings, proxies, groups, rules. Groups refer to
// proxies and rules refer to groups by name, so a name changed in one place has to change in all
// of them. An unknown e-mail yields a document with 0.0 GB remaining.
QString DemoService::subscriptionYaml(const QString& email) const {
  const auto it = accounts_.constFind(email);
  const QJsonObject sub = it == accounts_.cend() ? QJsonObject{} : subscriptionFor(email, it.value());
  // For a fresh demo account this is 200 + 4.6 granted minus 3.4 and 18.9 used, shown as 182.3 GB.
  const double left = double(sub.value(u"transfer_enable"_s).toInteger() - sub.value(u"u"_s).toInteger() -
                             sub.value(u"d"_s).toInteger()) /
                      double(kGiB);
  const QString remaining = u"剩余流量：%1 GB"_s.arg(left, 0, 'f', 1);
  const QString expires =
      u"套餐到期："_s +
      QDateTime::fromSecsSinceEpoch(sub.value(u"expired_at"_s).toInteger()).date().toString(Qt::ISODate);

  QStringList names;
  for (const DemoNode& n : nodes_) names.append(quoted(n.name));
  auto list = [](const QStringList& items) { return u"["_s + items.join(u", "_s) + u"]"_s; };
  // The two automatic groups come first, then each node, then a direct connection as the last
  // choice.
  QStringList primary{quoted(u"♻️ 自动选择"_s), quoted(u"🔯 故障转移"_s)};
  primary += names;
  primary.append(u"DIRECT"_s);
  // At most the first three nodes; with fewer nodes the list is simply shorter.
  QStringList fallback = names.mid(0, 3);

  QString y;
  y += u"# Velmora demo subscription for "_s + email + u"\n"_s;
  y += u"mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
       u"unified-delay: true\ntcp-concurrent: true\nproxies:\n"_s;
  for (const DemoNode& n : nodes_) y += u"  - "_s + n.entry + u"\n"_s;
  // Remaining traffic and expiry travel as the names of two direct entries, so they show up in a
  // client's proxy list. The information group below has to repeat both names exactly, since a
  // group can only list entries that exist.
  y += u"  - {name: \""_s + remaining + u"\", type: direct}\n"_s;
  y += u"  - {name: \""_s + expires + u"\", type: direct}\n"_s;
  y += u"proxy-groups:\n"_s;
  y += u"  - {name: \"🚀 节点选择\", type: select, proxies: "_s + list(primary) + u"}\n"_s;
  const QString check = origin_ + u"/generate_204"_s;
  y += u"  - {name: \"♻️ 自动选择\", type: url-test, url: \""_s + check +
       u"\", interval: 300, "
       u"tolerance: 50, proxies: "_s +
       list(names) + u"}\n"_s;
  y += u"  - {name: \"🔯 故障转移\", type: fallback, url: \""_s + check +
       u"\", interval: 300, "
       u"proxies: "_s +
       list(fallback) + u"}\n"_s;
  y += u"  - {name: \"📺 油管视频\", type: select, proxies: [\"🚀 节点选择\", \"♻️ 自动选择\"]}\n"_s;
  y += u"  - {name: \"🎯 全球直连\", type: select, proxies: [DIRECT, \"🚀 节点选择\"]}\n"_s;
  y += u"  - {name: \"🛑 广告拦截\", type: select, proxies: [REJECT, DIRECT]}\n"_s;
  y += u"  - {name: \"🐟 漏网之鱼\", type: select, proxies: [\"🚀 节点选择\", \"🎯 全球直连\", \"♻️ 自动选择\"]}\n"_s;
  y += u"  - {name: \"📊 流量信息\", type: select, proxies: [\""_s + remaining + u"\", \""_s + expires + u"\"]}\n"_s;
  // Rules are tried from the top and the first match decides. The private ranges therefore stand
  // before the general ones, and MATCH, which takes everything, has to stay last. The no-resolve
  // flag keeps an address rule from forcing a name lookup.
  y += uR"(rules:
  - DOMAIN,localhost,🚀 节点选择
  - DOMAIN-SUFFIX,local,DIRECT
  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR,172.16.0.0/12,DIRECT,no-resolve
  - IP-CIDR,100.64.0.0/10,DIRECT,no-resolve
  - IP-CIDR6,fe80::/10,DIRECT,no-resolve
  - DOMAIN-KEYWORD,adservice,🛑 广告拦截
  - DOMAIN-SUFFIX,doubleclick.net,🛑 广告拦截
  - DOMAIN-SUFFIX,youtube.com,📺 油管视频
  - DOMAIN-SUFFIX,googlevideo.com,📺 油管视频
  - DOMAIN-SUFFIX,google.com,🚀 节点选择
  - DOMAIN-SUFFIX,github.com,🚀 节点选择
  - DOMAIN-SUFFIX,githubusercontent.com,🚀 节点选择
  - DOMAIN-SUFFIX,wikipedia.org,🚀 节点选择
  - DOMAIN-SUFFIX,telegram.org,🚀 节点选择
  - IP-CIDR,91.108.4.0/22,🚀 节点选择,no-resolve
  - DOMAIN-SUFFIX,cn,🎯 全球直连
  - DOMAIN-SUFFIX,baidu.com,🎯 全球直连
  - DOMAIN-SUFFIX,qq.com,🎯 全球直连
  - DOMAIN-SUFFIX,bilibili.com,🎯 全球直连
  - GEOIP,LAN,DIRECT
  - GEOIP,CN,🎯 全球直连
  - MATCH,🐟 漏网之鱼
)"_s;
  return y;
}

// Computes the traffic figures anew from the account on each call, so a check-in raises the quota
// without a stored total that could drift. Both the API answer and subscriptionYaml take their
// numbers from here.
QJsonObject DemoService::subscriptionFor(const QString& email, const Account& a) const {
  double granted = 0;
  for (const auto& c : a.checkins) granted += c.gb;
  // Check-in gigabytes come on top of the base of 200 or 5. A new account with one check-in of 1.5
  // GB gets 6.5 GiB, cut to whole bytes.
  const qint64 quota = (a.demo ? 200 * kGiB : 5 * kGiB) + qint64(granted * double(kGiB));
  QJsonObject s{{"email", email},
                {"token", a.subToken},
                {"u", a.demo ? qint64(3.4 * double(kGiB)) : 0},
                {"d", a.demo ? qint64(18.9 * double(kGiB)) : 0},
                {"transfer_enable", quota},
                {"reset_day", 12},
                {"subscribe_url", origin_ + "/api/v1/client/subscribe?token=" + a.subToken}};
  if (a.demo) {
    s.insert(u"plan_id"_s, 2);
    s.insert(u"plan"_s, QJsonObject{{"id", 2}, {"name", QStringLiteral("季付畅享版")}, {"transfer_enable", 200}});
    // Counted from the creation time, so a restart does not push the expiry forward.
    s.insert(u"expired_at"_s, a.createdAt + 131 * 86400);
    s.insert(u"is_free_tier"_s, false);
  } else {
    // A new registration starts on the free trial traffic.
    s.insert(u"is_free_tier"_s, true);
    s.insert(u"free_plan_label"_s, QStringLiteral("Quillo 体验流量"));
    s.insert(u"expired_at"_s, a.createdAt + 3 * 86400);
  }
  return s;
}

// Counts unbroken days backwards from today, or from yesterday when today has no check-in yet.
// Check-ins on Monday and Tuesday give 2 all through Wednesday, and 0 on Thursday if Wednesday was
// missed.
int DemoService::streakOf(const Account& a) const {
  QDate day = QDate::currentDate();
  auto has = [&a](const QDate& d) {
    for (const auto& c : a.checkins)
      if (c.day == d) return true;
    return false;
  };
  if (!has(day)) day = day.addDays(-1);
  int streak = 0;
  // The bound of 3660 days ends the walk whatever the list holds.
  while (has(day) && streak < 3660) {
    ++streak;
    day = day.addDays(-1);
  }
  return streak;
}

QJsonObject DemoService::growthFor(const Account& a) const {
  const QDate today = QDate::currentDate();
  // dayOfWeek runs from 1 for Monday to 7 for Sunday. A Wednesday moves back 2 days and a Sunday
  // 6, so the calendar always starts on the Monday of the current week.
  const QDate monday = today.addDays(1 - today.dayOfWeek());
  QJsonArray week;
  const Account::Checkin* todays = nullptr;
  double total = 0;
  for (const auto& c : a.checkins) {
    total += c.gb;
    // Points into the account's own list and stays valid here because the account is const for the
    // whole call.
    if (c.day == today) todays = &c;
  }
  for (int i = 0; i < 7; ++i) {
    const QDate day = monday.addDays(i);
    double gb = 0;
    bool checked = false;
    for (const auto& c : a.checkins)
      if (c.day == day) {
        checked = true;
        gb = c.gb;
      }
    week.append(QJsonObject{{"label", QString::fromUtf8(kWeekdays[i])}, {"checked", checked}, {"total_gb", gb}});
  }
  const int streak = streakOf(a);
  // A streak of 0 to 6 aims at 7 days, 7 to 14 at 15, and anything longer at 30. The bonus below
  // is picked from this target, so the two have to be changed together.
  const int target = streak < 7 ? 7 : (streak < 15 ? 15 : 30);
  QJsonObject checkin{{"can_checkin", todays == nullptr},
                      {"checked_in_today", todays != nullptr},
                      {"streak_days", streak},
                      {"next_streak_target", target},
                      {"next_streak_bonus_gb", target == 7 ? 5 : (target == 15 ? 10 : 20)},
                      {"total_gb", total},
                      {"week_calendar", week}};
  // Left out until today's check-in exists, so the key's presence carries the same meaning as
  // checked_in_today.
  if (todays) checkin.insert(u"today_record"_s, QJsonObject{{"total_gb", todays->gb}, {"luck_label", todays->luck}});
  QJsonObject g{
      {"checkin", checkin},
      {"referral",
       QJsonObject{{"invited_register_count", a.demo ? 6 : 0},
                   {"total_traffic_gb", a.demo ? 12.0 : 0.0},
                   {"total_balance_cents", a.demo ? 2360 : 0},
                   {"cashback_min_pct", 10},
                   {"cashback_max_pct", 20},
                   {"share_coupon_name", QStringLiteral("LUMO分享卡")},
                   {"paid_invite_bonus_gb", 10},
                   {"tiers", QJsonArray{QJsonObject{{"plan", "月付"}, {"spec", "100GB"}, {"cashback", "¥1.5"}},
                                        QJsonObject{{"plan", "季付"}, {"spec", "200GB/月"}, {"cashback", "¥6"}},
                                        QJsonObject{{"plan", "半年付"}, {"spec", "300GB/月"}, {"cashback", "¥14"}}}}}},
      {"coupons", QJsonObject{{"active", QJsonArray{QJsonObject{{"code", "LUMO90"},
                                                                {"name", QStringLiteral("LUMO邀请函")},
                                                                {"discount_percent", 10},
                                                                {"zhe_label", QStringLiteral("9折")},
                                                                {"never_expires", true}},
                                                    QJsonObject{{"code", "RENEW85"},
                                                                {"name", QStringLiteral("续费回馈券")},
                                                                {"discount_percent", 15},
                                                                {"zhe_label", QStringLiteral("85折")},
                                                                {"never_expires", false}}}}}},
      {"trial", QJsonObject{{"can_claim", !a.demo}, {"eligible_gb", 7}, {"hours", 72}}}};
  if (a.demo) {
    g.insert(u"legacy_notice"_s,
             QJsonObject{{"banner_title", QStringLiteral("老用户专属：续费立享 85 折")},
                         {"banner_desc", QStringLiteral("感谢一路相伴，旧版套餐用户续费正式套餐可叠加签到流量")},
                         {"cta_label", QStringLiteral("查看续费优惠")},
                         {"checkin_hint", QStringLiteral("老用户签到流量翻倍")},
                         {"tier_suffix", QStringLiteral("（老用户）")}});
  }
  return g;
}

// Matches path and method in order, and each handler returns after its reply. Sign-in paths come
// before the session check and /user/ paths after it, so a new handler's position decides whether
// it needs a session. A known path with the wrong method ends in the 404 at the bottom, unless the
// session check stops it first.
void DemoService::api(const QString& path, const QString& method, const QJsonObject& body,
                      const QByteArray& authorization, const Responder& r) {
  // Successful answers wrap their payload in "data", while failures put "message" at the top
  // level.
  auto ok = [this, r](const QJsonValue& data) { sendJson(r, 200, {{"data", data}}); };

  if (path == u"/guest/comm/config"_s) {
    return ok(QJsonObject{
        {"is_email_verify", 0}, {"is_invite_force", 0}, {"app_description", "Velmora"}, {"tos_url", origin_ + "/tos"}});
  }
  if (path == u"/passport/auth/login"_s && method == u"POST"_s) {
    const QString email = body.value(u"email"_s).toString().trimmed();
    if (email.isEmpty()) return sendJson(r, 422, invalid(u"email"_s, QStringLiteral("邮箱不能为空")));
    auto it = accounts_.find(email);
    // An unknown address and a wrong password get the same answer, so the reply does not tell
    // which of them was wrong. The end test has to come first, as the iterator is read right after
    // it.
    if (it == accounts_.end() || it->passwordHash != hashPassword(it->salt, body.value(u"password"_s).toString()))
      return sendJson(r, 400, {{"message", QStringLiteral("邮箱或密码错误")}});
    // The prefix is part of the session key, so the client can send auth_data back unchanged as
    // its Authorization header. The "token" field in the answer is the subscription token, a
    // different value.
    const QString token = u"Bearer "_s + newToken(20);
    sessions_.insert(token, email);
    return ok(QJsonObject{{"token", it->subToken}, {"auth_data", token}, {"is_admin", 0}});
  }
  if (path == u"/passport/auth/register"_s && method == u"POST"_s) {
    const QString email = body.value(u"email"_s).toString().trimmed();
    const QString password = body.value(u"password"_s).toString();
    if (!email.contains(u'@') || email.size() > 254)
      return sendJson(r, 422, invalid(u"email"_s, QStringLiteral("邮箱格式不正确")));
    // Without this test the insert below would replace the existing account, together with its
    // check-ins and tickets.
    if (accounts_.contains(email)) return sendJson(r, 422, invalid(u"email"_s, QStringLiteral("邮箱已在系统中存在")));
    if (password.size() < 8) return sendJson(r, 422, invalid(u"password"_s, QStringLiteral("密码必须大于8个字符")));
    Account a;
    a.salt = newToken(8);
    a.passwordHash = hashPassword(a.salt, password);
    a.subToken = newToken(16);
    a.createdAt = QDateTime::currentSecsSinceEpoch();
    accounts_.insert(email, a);
    // An account that could not be stored is taken out again, so the address can be tried once
    // more. The session is created only after this point.
    if (QString error = save(); !error.isEmpty()) {
      accounts_.remove(email);
      return sendJson(r, 500, {{"message", error}});
    }
    const QString token = u"Bearer "_s + newToken(20);
    sessions_.insert(token, email);
    return ok(QJsonObject{{"token", a.subToken}, {"auth_data", token}});
  }
  if (path == u"/passport/auth/forget"_s && method == u"POST"_s) {
    // The demo sends no mail; any code is taken.
    if (body.value(u"email_code"_s).toString().trimmed().isEmpty())
      return sendJson(r, 422, invalid(u"email_code"_s, QStringLiteral("邮箱验证码有误")));
    if (body.value(u"password"_s).toString().size() < 8)
      return sendJson(r, 422, invalid(u"password"_s, QStringLiteral("密码必须大于8个字符")));
    auto it = accounts_.find(body.value(u"email"_s).toString().trimmed());
    // An unknown address changes nothing and gets the same success answer.
    if (it != accounts_.end()) {
      it->passwordHash = hashPassword(it->salt, body.value(u"password"_s).toString());
      save();
    }
    return ok(true);
  }
  if (path == u"/passport/comm/sendEmailVerify"_s && method == u"POST"_s) return ok(true);

  QString who;
  Account* account = accountFor(authorization, &who);
  // Below this line a /user/ handler may use account without a null test. Signed-out requests for
  // unknown /user/ paths also stop here, with 403 rather than 404.
  if (path.startsWith(u"/user/"_s) && !account)
    return sendJson(r, 403, {{"message", QStringLiteral("未登录或登陆已过期")}});

  if (path == u"/user/info"_s) {
    return ok(QJsonObject{{"email", who},
                          {"balance", account->demo ? 1250 : 0},
                          {"commission_balance", 0},
                          {"created_at", account->createdAt}});
  }
  if (path == u"/user/getSubscribe"_s) return ok(subscriptionFor(who, *account));
  if (path == u"/user/plan/fetch"_s) {
    // Plan 2 also appears in subscriptionFor as the demo account's current plan; its id, name and
    // traffic have to agree in both places.
    return ok(QJsonArray{
        QJsonObject{{"id", 1}, {"name", QStringLiteral("月付基础版")}, {"transfer_enable", 100}, {"month_price", 1500}},
        QJsonObject{{"id", 2},
                    {"name", QStringLiteral("季付畅享版")},
                    {"transfer_enable", 200},
                    {"quarter_price", 3900},
                    {"half_year_price", 7200}},
        QJsonObject{
            {"id", 3}, {"name", QStringLiteral("半年尊享版")}, {"transfer_enable", 300}, {"half_year_price", 12800}},
        QJsonObject{
            {"id", 4}, {"name", QStringLiteral("不限时按量 50G")}, {"transfer_enable", 50}, {"onetime_price", 2500}},
        QJsonObject{
            {"id", 5}, {"name", QStringLiteral("不限时按量 200G")}, {"transfer_enable", 200}, {"onetime_price", 8800}},
        QJsonObject{{"id", 6}, {"name", QStringLiteral("Quillo 体验")}, {"transfer_enable", 7}, {"onetime_price", 0}},
    });
  }
  if (path == u"/user/growth/status"_s) return ok(growthFor(*account));
  if (path == u"/user/growth/checkin"_s && method == u"POST"_s) {
    const QDate today = QDate::currentDate();
    // The list is in ascending order, so looking at the last entry is enough to find a check-in
    // made today.
    if (!account->checkins.isEmpty() && account->checkins.last().day == today)
      return sendJson(r, 400, {{"message", QStringLiteral("今天已经签到过了，明天再来吧")}});
    static const char* const lucks[] = {"稳稳到手", "小有收获", "手气不错", "手气爆棚"};
    const int roll = QRandomGenerator::global()->bounded(4);
    // One roll sets both the label and the size, so a better label comes with more traffic. Roll 2
    // with an extra of 3 gives 0.5 + 1.0 + 0.3 = 1.8 GB; the range is 0.5 to 2.4.
    const double base = 0.5 + 0.5 * roll + QRandomGenerator::global()->bounded(5) / 10.0;
    // Has to be read before the append, since afterwards it would already count today. A value of
    // 6 means this check-in is the seventh day and earns 5 GB extra.
    const int streakBefore = streakOf(*account);
    const int bonus = streakBefore + 1 == 7 ? 5 : 0;
    account->checkins.append({today, base + bonus, QString::fromUtf8(lucks[roll])});
    if (QString error = save(); !error.isEmpty()) {
      // Takes back the entry that was not stored; otherwise the user would be told of a failure
      // and still be refused a second try today.
      account->checkins.removeLast();
      return sendJson(r, 500, {{"message", error}});
    }
    return ok(QJsonObject{{"base_gb", base},
                          {"streak_bonus_gb", bonus},
                          {"total_gb", base + bonus},
                          {"streak_days", streakBefore + 1},
                          {"luck_label", QString::fromUtf8(lucks[roll])}});
  }
  if (path == u"/user/invite/fetch"_s) {
    QJsonArray codes;
    for (const QString& c : account->inviteCodes) codes.append(QJsonObject{{"code", c}, {"status", 0}});
    return ok(QJsonObject{{"codes", codes}, {"stat", QJsonArray{account->demo ? 6 : 0, 0, 0, 10, 0}}});
  }
  if (path == u"/user/invite/save"_s) {
    if (account->inviteCodes.size() >= 5) return sendJson(r, 400, {{"message", QStringLiteral("邀请码数量已达上限")}});
    // Three random bytes give six hex digits, so a code is eight characters long with its prefix.
    account->inviteCodes.append(u"VM"_s + newToken(3).toUpper());
    save();
    return ok(true);
  }
  if (path == u"/user/ticket/save"_s && method == u"POST"_s) {
    const QString subject = body.value(u"subject"_s).toString().trimmed();
    const QString message = body.value(u"message"_s).toString().trimmed();
    if (subject.isEmpty()) return sendJson(r, 422, invalid(u"subject"_s, QStringLiteral("工单主题不能为空")));
    if (message.isEmpty()) return sendJson(r, 422, invalid(u"message"_s, QStringLiteral("消息不能为空")));
    if (account->tickets.size() >= kMaxTickets)
      return sendJson(r, 400, {{"message", QStringLiteral("工单数量已达上限")}});
    // A missing or non-numeric level counts as 1.
    account->tickets.append(QJsonObject{{"subject", subject},
                                        {"level", body.value(u"level"_s).toInt(1)},
                                        {"message", message},
                                        {"at", QDateTime::currentSecsSinceEpoch()}});
    if (QString error = save(); !error.isEmpty()) {
      // Removes the ticket that was not stored, so it neither counts towards the limit nor slips
      // into the file with a later save.
      account->tickets.removeLast();
      return sendJson(r, 500, {{"message", error}});
    }
    return ok(true);
  }
  sendJson(r, 404, {{"message", QStringLiteral("请求的接口不存在")}});
}

}  // namespace velmora::tools
