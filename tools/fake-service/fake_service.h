// A local fake of the service: the account API under /api/v1, the subscription download
// and the release file, with realistic answers. Tests steer it through /__fake/ routes:
//   POST /__fake/faults   {"faults":[{"path","status","body","contentType","delayMs","times"}]}
//   POST /__fake/state    {"subscription":{...members merged},"release":{...}|null,"delayMs":n,
//                          "subscriptionBody":"...", "growth":{...members merged},
//                          "variants":["partner",...]}
//   GET  /__fake/variants  the scripted variants and what each one changes
// A variant is a named account scenario (see kVariants in the source); "variants" replaces
// the set in force, and --variant on the command line sets it at start.
//   GET  /__fake/requests {"requests":[...],"maxInflight":n}
//   POST /__fake/reset
#pragma once

#include <memory>

#include <QAbstractHttpServer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

class QHttpServerResponder;

namespace velmora::tools {

class FakeService : public QAbstractHttpServer {
 public:
  explicit FakeService(QString subscriptionYaml, QObject* parent = nullptr);

  void setOrigin(const QString& origin) { origin_ = origin; }
  void reset();
  // Replaces the scripted variants in force; false (and nothing changed) with the first
  // unknown name in `error`.
  bool setVariants(const QStringList& names, QString* error);
  static QJsonObject describeVariants();

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  using Responder = std::shared_ptr<QHttpServerResponder>;
  struct Fault {
    QString path;
    int status = 500;
    QByteArray body;
    QByteArray contentType;
    int delayMs = 0;
    // A positive number counts down with each matched request; 0 or less keeps the fault in place.
    int times = -1;
  };
  struct Account {
    QString password;
    // Whole Authorization value, Bearer prefix included; empty until login or registration.
    QString token;
    // Sent in the query of the subscription link; a login does not change it.
    QString subToken;
    QStringList inviteCodes;
    bool checkedInToday = false;
    int streak = 3;
  };

  void route(const QHttpServerRequest& request, const Responder& r);
  void api(const QString& path, const QString& method, const QJsonObject& body, const QByteArray& authorization,
           const Responder& r);
  void control(const QString& path, const QString& method, const QJsonObject& body, const Responder& r);
  void send(const Responder& r, int status, const QByteArray& body, const QByteArray& contentType);
  void sendJson(const Responder& r, int status, const QJsonObject& body);
  Account* accountFor(const QByteArray& authorization);
  QJsonObject subscriptionFor(const QString& email, const Account& a) const;
  QJsonObject growthFor(const Account& a) const;
  QJsonArray plansAnswer() const;
  bool has(QLatin1StringView variant) const { return variants_.contains(QString(variant)); }
  QString newToken(int bytes) const;

  QString origin_;
  QString defaultYaml_;
  QString yaml_;
  QHash<QString, Account> accounts_;
  QList<Fault> faults_;
  QJsonObject subscriptionOverride_;
  QJsonObject growthOverride_;
  QStringList variants_;
  // A value, not an object, so that a posted null can be held; route then answers 404.
  QJsonValue release_;
  int delayMs_ = 0;
  QJsonArray requests_;
  // Requests accepted and still waiting for their answer; reset leaves it alone because their
  // timers count it down.
  int inflight_ = 0;
  int maxInflight_ = 0;
};

}  // namespace velmora::tools
