// The demo service: the account API under /api/v1, the subscription download, the release
// file and the geo databases under /geodata, for one realistic demo account (and any
// account registered during the run). Check-ins, tickets and registered accounts are kept
// in the run's state directory and survive a restart of the demo.
#pragma once

#include <memory>

#include <QAbstractHttpServer>
#include <QDate>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

class QHttpServerResponder;

namespace velmora::tools {

struct DemoNode {
  QString name;
  QString region;  // ISO country code
  QString kind;    // vless-reality, hysteria2, vless-tls
  QString entry;   // the subscription entry, a YAML flow map
};

class DemoService : public QAbstractHttpServer {
 public:
  static constexpr auto kDemoEmail = "demo@velmora.test";

  // `stateDir` holds state.json; `geodataDir` the databases served under /geodata.
  DemoService(QString stateDir, QString geodataDir, QList<DemoNode> nodes, QObject* parent = nullptr);

  void setOrigin(const QString& origin) { origin_ = origin; }
  // Loads the state file, creating the demo account with this password when it is new.
  // Returns an error text, empty on success.
  QString load(const QString& demoPassword);
  // The subscription document the demo account downloads.
  QString subscriptionYaml(const QString& email) const;

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  using Responder = std::shared_ptr<QHttpServerResponder>;
  struct Account {
    QString salt;
    QString passwordHash;
    QString subToken;
    QStringList inviteCodes;
    struct Checkin {
      QDate day;
      double gb = 0;
      QString luck;
    };
    QList<Checkin> checkins;  // at most one per day, ascending
    QJsonArray tickets;
    qint64 createdAt = 0;
    bool demo = false;
  };

  void api(const QString& path, const QString& method, const QJsonObject& body, const QByteArray& authorization,
           const Responder& r);
  void sendJson(const Responder& r, int status, const QJsonObject& body);
  void send(const Responder& r, int status, const QByteArray& body, const QByteArray& contentType);
  QString save();
  Account* accountFor(const QByteArray& authorization, QString* email);
  QJsonObject subscriptionFor(const QString& email, const Account& a) const;
  QJsonObject growthFor(const Account& a) const;
  int streakOf(const Account& a) const;
  static QString hashPassword(const QString& salt, const QString& password);
  static QString newToken(int bytes);

  QString stateDir_;
  QString geodataDir_;
  QList<DemoNode> nodes_;
  QString origin_;
  QHash<QString, Account> accounts_;
  QHash<QString, QString> sessions_;  // sign-in token -> e-mail; not persisted
};

}  // namespace velmora::tools
