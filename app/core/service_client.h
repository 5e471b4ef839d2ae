// Client of the service's web API: sign-in, account data, rewards, invitations, tickets.
#pragma once

#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "app/core/liveness.h"
#include "app/core/service_records.h"

class QNetworkAccessManager;

namespace velmora::app {

// The client's own version; part of the service User-Agent and of the update check.
inline constexpr auto kAppVersion = "2.0.1";

// The service origin: VELMORA_SERVICE_ORIGIN when set, else the build setting. Never ends
// with a slash.
QString serviceOrigin();

class ServiceClient : public QObject {
  Q_OBJECT

 public:
  explicit ServiceClient(QString origin = serviceOrigin(), QObject* parent = nullptr);
  ~ServiceClient() override;

  const QString& origin() const { return origin_; }

  // Trimmed; an empty value signs out.
  void setToken(const QString& token);
  void clearToken() { token_.reset(); }
  const std::optional<QString>& token() const { return token_; }
  bool hasToken() const { return token_.has_value(); }

  // The general request. Throws ApiError (network failures included, status 0).
  QCoro::Task<QJsonObject> request(QString method, QString path, bool auth = true,
                                   std::optional<QJsonValue> body = std::nullopt);

  QCoro::Task<QString> login(QString email, QString password);
  // `register` is a keyword in C++.
  QCoro::Task<QString> registerAccount(QString email, QString password, QString emailCode, QString inviteCode);
  QCoro::Task<void> resetPassword(QString email, QString emailCode, QString password);
  QCoro::Task<void> sendEmailCode(QString email);
  QCoro::Task<QJsonObject> guestConfig();
  QCoro::Task<UserInfo> userInfo();
  QCoro::Task<SubscriptionInfo> subscription();
  QCoro::Task<QList<PlanInfo>> plans();
  QCoro::Task<GrowthStatus> growthStatus();
  QCoro::Task<CheckinResult> checkin();
  QCoro::Task<QStringList> inviteCodes();
  QCoro::Task<void> createInviteCode();
  QCoro::Task<void> submitTicket(QString subject, QString message);
  // The first invitation code, created when the account has none yet.
  QCoro::Task<QString> inviteCode();

 private:
  QCoro::Task<QJsonObject> dataObject(QString method, QString path, bool auth = true,
                                      std::optional<QJsonValue> body = std::nullopt);

  Liveness life_{QStringLiteral("the service client")};
  QString origin_;
  std::optional<QString> token_;
  QNetworkAccessManager* manager_;
};

}  // namespace velmora::app
