// New-release discovery: the release file beside the installers and the version rule.
#pragma once

#include <optional>

#include <QJsonObject>
#include <QString>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace velmora::app {

// The release object, or nullopt for any failure (status, shape, network, the 8 s limit).
QCoro::Task<std::optional<QJsonObject>> fetchLatestRelease(QNetworkAccessManager* manager, QString origin);

// Whether dotted-decimal `version` is newer than `current` (the app's own by default).
bool isNewerVersion(const QString& version, const QString& current = QStringLiteral("2.0.1"));

QString releaseDownloadAddress(const QJsonObject& release, const QString& origin);
QString releaseNotes(const QJsonObject& release);

struct UpdateOffer {
  QString version;
  QString downloadAddress;
  QString notes;
};

// The automatic check after start-up: an offer only for a non-blank, newer version.
std::optional<UpdateOffer> automaticUpdateOffer(const std::optional<QJsonObject>& release, const QString& origin);
// The check the user asked for: nullopt means "up to date" (also when nothing came back).
std::optional<UpdateOffer> requestedUpdateOffer(const std::optional<QJsonObject>& release, const QString& origin);

// True the first time it is called in this process; the automatic check runs once per run
// however often the root screen is rebuilt.
bool claimAutomaticUpdateCheck();

}  // namespace velmora::app
