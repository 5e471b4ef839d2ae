/*
 * Turns account, plan, invite and ticket calls into HTTP requests against one origin, and their
 * answers into typed values or exceptions. request() does the exchange, decodes the body and
 * throws ApiError for a status outside 200 to 299; dataObject() then unwraps the "data" member.
 * The public calls supply path and body and convert the result. They share token_, which login and
 * registration set on success and which requests made with auth send. Calls that touch the client
 * again after a wait take a liveness token first.
 */
#include "app/core/service_client.h"

#include <chrono>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "app/core/errors.h"
#include "app/core/http_exchange.h"
#include "app/core/json_read.h"
#include "velmora/settings.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr auto kRequestLimit = 15s;

// Removes every trailing slash, because request() appends a path that begins with one.
QString stripSlash(QString origin) {
  while (origin.endsWith(u'/')) origin.chop(1);
  return origin;
}

// Answers are decoded whatever their shape: a gateway's HTML page becomes the message,
// a bare array becomes "data".
QJsonObject decodeAnswer(const QByteArray& body) {
  // A successful answer without a body thus counts as an empty object, which dataOf() passes on as
  // empty data.
  if (body.isEmpty()) return {};
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
  if (err.error == QJsonParseError::NoError) {
    if (doc.isObject()) return doc.object();
    return QJsonObject{{"data"_L1, doc.array()}};
  }
  // The document API holds only arrays and objects at the top; a bare scalar is read
  // through a one-element array.
  const QJsonDocument wrapped = QJsonDocument::fromJson("[" + body + "]", &err);
  // The size test rejects text that becomes valid only through the brackets: "true" gives one
  // element and is taken as data, while "1,2" gives two and falls through to the message.
  if (err.error == QJsonParseError::NoError && wrapped.array().size() == 1) {
    return QJsonObject{{"data"_L1, wrapped.array().at(0)}};
  }
  return QJsonObject{{"message"_L1, QString::fromUtf8(body)}};
}

// The first field's message in the order the service wrote them: QJsonObject sorts its
// keys, so the body is read again with a parser that keeps member order.
QString firstFieldError(const QJsonObject& answer, const QByteArray& body) {
  const QJsonValue errors = answer.value("errors"_L1);
  // Checked on the parsed answer first, so the body is parsed a second time just when there are
  // field errors to order.
  if (!errors.isObject() || errors.toObject().isEmpty()) return {};
  // The last argument turns parse exceptions off; a failed parse gives a discarded value, which
  // the object test below rejects.
  const auto doc = nlohmann::ordered_json::parse(body.begin(), body.end(), nullptr, false);
  if (!doc.is_object()) return {};
  const auto found = doc.find("errors");
  if (found == doc.end() || !found->is_object() || found->empty()) return {};
  // For {"email":["bad"],"age":["low"]} this is the list of "email", where the sorted QJsonObject
  // would give "age" first.
  const auto& first = found->begin().value();
  if (!first.is_array() || first.empty()) return {};
  const auto& message = first.front();
  if (message.is_string()) return QString::fromStdString(message.get<std::string>());
  // Anything else is rendered as every other member is.
  const std::string dumped = '[' + message.dump() + ']';
  // Brackets are added because QJsonDocument needs an array or object at the top; json::text then
  // formats the single element.
  const QJsonDocument wrapped = QJsonDocument::fromJson(QByteArray::fromStdString(dumped));
  return wrapped.isArray() ? json::text(wrapped.array().at(0)) : QString::fromStdString(message.dump());
}

// Missing and null data both give an empty object, but another type throws. An array under "data"
// is therefore an error here, which is why plans() reads the answer itself.
QJsonObject dataOf(const QJsonObject& answer) {
  const QJsonValue data = answer.value("data"_L1);
  if (data.isNull() || data.isUndefined()) return {};
  if (!data.isObject()) throw PlatformError(u"type error: \"data\" is not an object"_s);
  return data.toObject();
}

}  // namespace

QString serviceOrigin() {
  // Any build may be pointed at another service (the local demo, a staging service); the
  // relay's admitted domain stays a build setting whatever this says.
  const QString fromEnv = qEnvironmentVariable("VELMORA_SERVICE_ORIGIN").trimmed();
  // The value is trimmed first, so a variable holding only spaces counts as unset and the build
  // setting applies.
  if (!fromEnv.isEmpty()) return stripSlash(fromEnv);
  const auto origin = velmora::settings::kServiceOrigin;
  return stripSlash(QString::fromUtf8(origin.data(), static_cast<qsizetype>(origin.size())));
}

// The origin is stripped here too, since a caller may pass one that did not come from
// serviceOrigin(). The network manager is a child of the client and is deleted with it.
ServiceClient::ServiceClient(QString origin, QObject* parent)
    : QObject(parent), origin_(stripSlash(std::move(origin))), manager_(new QNetworkAccessManager(this)) {}

// Ends the tokens that login, registerAccount and inviteCode check before they use the client
// after a wait.
ServiceClient::~ServiceClient() { life_.end(); }

// A blank token signs the client out: token_ becomes unset and request() leaves out the
// Authorization header.
void ServiceClient::setToken(const QString& token) {
  const QString t = token.trimmed();
  if (t.isEmpty()) {
    token_.reset();
  } else {
    token_ = t;
  }
}

// Members are used just before the wait; what follows works on locals, so no liveness token is
// taken. Strings come by value because the coroutine frame must own them.
QCoro::Task<QJsonObject> ServiceClient::request(QString method, QString path, bool auth,
                                                std::optional<QJsonValue> body) {
  QNetworkRequest req(QUrl(origin_ + "/api/v1"_L1 + path));
  req.setRawHeader("Accept", "application/json");
  req.setRawHeader("User-Agent", QByteArray("Velmora-Windows/") + kAppVersion);
  // The token is sent as stored, with no scheme word added here. With auth set but no token, the
  // request still goes out and the service's answer decides.
  if (auth && token_) req.setRawHeader("Authorization", token_->toUtf8());
  // The comparison is exact, and any method other than "POST" is sent as a GET without a payload.
  const bool post = method == "POST"_L1;
  std::optional<QByteArray> payload;
  if (body) req.setRawHeader("Content-Type", "application/json");
  if (post && body) {
    if (body->isObject()) {
      payload = QJsonDocument(body->toObject()).toJson(QJsonDocument::Compact);
    } else if (body->isArray()) {
      payload = QJsonDocument(body->toArray()).toJson(QJsonDocument::Compact);
    } else {
      // A scalar cannot be a document of its own, so it is written inside an array and the
      // brackets are cut off: 5 becomes "[5]", three bytes, of which the middle one is kept.
      QByteArray wrapped = QJsonDocument(QJsonArray{*body}).toJson(QJsonDocument::Compact);
      payload = wrapped.mid(1, wrapped.size() - 2);
    }
  } else if (post) {
    // A POST without a body carries an empty payload, while for a GET the optional stays unset.
    payload = QByteArray();
  }

  // GCC 12 mishandles some temporaries inside co_await expressions; arguments are named.
  const QByteArray verb = post ? QByteArray("POST") : QByteArray("GET");
  const ExchangeLimits limits = ExchangeLimits::total(kRequestLimit);
  HttpAnswer answer;
  try {
    answer = co_await exchange(manager_, req, verb, payload, limits);
  } catch (const AppError& e) {
    // Status 0 tells callers that no HTTP status lies behind the error. The login, registration
    // and invite calls use it too when a successful answer lacks what they need.
    throw ApiError(u"网络连接失败，请检查网络状态后重试 ("_s + e.text() + u")"_s, 0);
  }

  // Decoded before the status is looked at, because failures take their message from the same
  // body.
  const QJsonObject result = decodeAnswer(answer.body);
  if (answer.status >= 200 && answer.status <= 299) co_return result;
  // Handled apart so that the fallback text speaks of signing in again. Field errors are not
  // consulted, and token_ is left as it is.
  if (answer.status == 401 || answer.status == 403) {
    throw ApiError(json::text(result, "message"_L1, u"登录状态已过期，请重新登录"_s), answer.status);
  }
  QString message = json::text(result, "message"_L1, u"请求失败 (%1)"_s.arg(answer.status));
  const QString fieldError = firstFieldError(result, answer.body);
  // A field error outranks the general message, which outranks the text with the status. With
  // "message":"invalid" and "errors":{"email":["taken"]} the user sees "taken".
  if (!fieldError.isEmpty()) message = fieldError;
  throw ApiError(message, answer.status);
}

QCoro::Task<QJsonObject> ServiceClient::dataObject(QString method, QString path, bool auth,
                                                   std::optional<QJsonValue> body) {
  const QJsonObject answer = co_await request(std::move(method), std::move(path), auth, std::move(body));
  co_return dataOf(answer);
}

// Sent without auth, so a token from an earlier session does not go along.
QCoro::Task<QString> ServiceClient::login(QString email, QString password) {
  const Liveness::Token alive = life_.token();
  const QJsonObject body{{"email"_L1, email}, {"password"_L1, password}};
  const QJsonObject data = co_await dataObject(u"POST"_s, u"/passport/auth/login"_s, false, body);
  // Needed before setToken() below, which writes a member of a client that may have gone during
  // the wait.
  alive.check();
  const QString authData = json::text(data, "auth_data"_L1);
  // A success status alone is not enough: without auth_data the call fails and the previous token
  // stays.
  if (authData.isEmpty()) throw ApiError(u"登录返回异常，请重试"_s, 0);
  setToken(authData);
  co_return authData;
}

QCoro::Task<QString> ServiceClient::registerAccount(QString email, QString password, QString emailCode,
                                                    QString inviteCode) {
  const Liveness::Token alive = life_.token();
  QJsonObject body{{"email"_L1, email}, {"password"_L1, password}};
  // Blank codes are left out of the body rather than sent as empty strings, and the others are
  // sent trimmed. Email and password go as given.
  if (!emailCode.trimmed().isEmpty()) body.insert("email_code"_L1, emailCode.trimmed());
  if (!inviteCode.trimmed().isEmpty()) body.insert("invite_code"_L1, inviteCode.trimmed());
  const QJsonObject data = co_await dataObject(u"POST"_s, u"/passport/auth/register"_s, false, body);
  alive.check();
  const QString authData = json::text(data, "auth_data"_L1);
  if (authData.isEmpty()) throw ApiError(u"注册返回异常，请重试"_s, 0);
  setToken(authData);
  co_return authData;
}

// The answer's content is dropped; success means that request() did not throw. The stored token is
// not changed, so signing in is a separate call.
QCoro::Task<void> ServiceClient::resetPassword(QString email, QString emailCode, QString password) {
  const QJsonObject body{{"email"_L1, email}, {"email_code"_L1, emailCode}, {"password"_L1, password}};
  co_await request(u"POST"_s, u"/passport/auth/forget"_s, false, body);
}

QCoro::Task<void> ServiceClient::sendEmailCode(QString email) {
  const QJsonObject body{{"email"_L1, email}};
  co_await request(u"POST"_s, u"/passport/comm/sendEmailVerify"_s, false, body);
}

// Hands back the inner task without being a coroutine itself, which works because dataObject()
// takes its strings by value.
QCoro::Task<QJsonObject> ServiceClient::guestConfig() { return dataObject(u"GET"_s, u"/guest/comm/config"_s, false); }

QCoro::Task<UserInfo> ServiceClient::userInfo() {
  co_return UserInfo::fromJson(co_await dataObject(u"GET"_s, u"/user/info"_s));
}

QCoro::Task<SubscriptionInfo> ServiceClient::subscription() {
  co_return SubscriptionInfo::fromJson(co_await dataObject(u"GET"_s, u"/user/getSubscribe"_s));
}

// Null or missing data means no plans, while data of another type is an error. Inside the array,
// elements that are not objects are skipped, and so are plans that are not listed.
QCoro::Task<QList<PlanInfo>> ServiceClient::plans() {
  const QJsonObject answer = co_await request(u"GET"_s, u"/user/plan/fetch"_s);
  const QJsonValue data = answer.value("data"_L1);
  QList<PlanInfo> out;
  if (data.isNull() || data.isUndefined()) co_return out;
  if (!data.isArray()) throw PlatformError(u"type error: \"data\" is not an array"_s);
  for (const QJsonValue& item : data.toArray()) {
    if (!item.isObject()) continue;
    PlanInfo plan = PlanInfo::fromJson(item.toObject());
    if (plan.isListed()) out.append(std::move(plan));
  }
  co_return out;
}

QCoro::Task<GrowthStatus> ServiceClient::growthStatus() {
  co_return GrowthStatus::fromJson(co_await dataObject(u"GET"_s, u"/user/growth/status"_s));
}

QCoro::Task<CheckinResult> ServiceClient::checkin() {
  co_return CheckinResult::fromJson(co_await dataObject(u"POST"_s, u"/user/growth/checkin"_s));
}

QCoro::Task<QStringList> ServiceClient::inviteCodes() {
  const QJsonObject data = co_await dataObject(u"GET"_s, u"/user/invite/fetch"_s);
  QStringList codes;
  for (const QJsonObject& item : json::objectList(data, "codes"_L1)) {
    const QString code = json::text(item, "code"_L1);
    // Entries without a code are dropped, so an empty list means that inviteCode() has to create
    // one.
    if (!code.isEmpty()) codes.append(code);
  }
  co_return codes;
}

// The answer is not used: inviteCode() reads the list again to learn the new code.
QCoro::Task<void> ServiceClient::createInviteCode() { co_await request(u"GET"_s, u"/user/invite/save"_s); }

QCoro::Task<void> ServiceClient::submitTicket(QString subject, QString message) {
  // The level is fixed at 1 for tickets sent from here; callers choose just the subject and the
  // message.
  const QJsonObject body{{"subject"_L1, subject}, {"level"_L1, 1}, {"message"_L1, message}};
  co_await request(u"POST"_s, u"/user/ticket/save"_s, true, body);
}

// Reads the codes, creates one if there are none, then reads again, so an existing code is reused
// instead of adding another with each call.
QCoro::Task<QString> ServiceClient::inviteCode() {
  const Liveness::Token alive = life_.token();
  QStringList codes = co_await inviteCodes();
  alive.check();
  if (codes.isEmpty()) {
    co_await createInviteCode();
    // The second read goes through this client, so it must still exist. After that read only the
    // local list is used, and no further check is needed.
    alive.check();
    codes = co_await inviteCodes();
  }
  // Also protects first(), which must not be called on an empty list.
  if (codes.isEmpty()) throw ApiError(u"未能获取邀请码，请稍后再试"_s, 0);
  co_return codes.first();
}

}  // namespace velmora::app
