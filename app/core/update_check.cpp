/*
 * Fetches the release description, compares its version with the running one and builds an offer
 * to show the user. The fetch turns each failure into nullopt, which both offer functions accept
 * and pass on, so callers need no error handling of their own. The automatic and the requested
 * check share the comparison, address and notes helpers and differ in how they treat the version
 * text.
 */
#include "app/core/update_check.h"

#include <chrono>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkRequest>
#include <QStringList>
#include <QUrl>

#include "app/core/http_exchange.h"
#include "app/core/json_read.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// The origin is taken by value so the coroutine frame keeps its own copy while suspended. The
// manager is only a pointer and must outlive the await.
QCoro::Task<std::optional<QJsonObject>> fetchLatestRelease(QNetworkAccessManager* manager, QString origin) {
  try {
    QNetworkRequest req{QUrl(origin + u"/downloads/windows/latest.json"_s)};
    const QByteArray verb("GET");
    const ExchangeLimits limits = ExchangeLimits::total(8s);
    const HttpAnswer answer = co_await exchange(manager, req, verb, std::nullopt, limits);
    if (answer.status != 200) co_return std::nullopt;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) co_return std::nullopt;
    co_return doc.object();
  } catch (...) {
    co_return std::nullopt;
  }
}

namespace {

// A part that is not a whole number becomes 0 but keeps its place: "2.0.1-beta" gives 2, 0, 0 and
// so ranks below "2.0.1".
QList<qint64> versionParts(const QString& text) {
  QList<qint64> parts;
  for (const QString& part : text.split(u'.')) {
    bool ok = false;
    const qint64 n = part.trimmed().toLongLong(&ok, 10);
    parts.append(ok ? n : 0);
  }
  return parts;
}

}  // namespace

bool isNewerVersion(const QString& version, const QString& current) {
  const QList<qint64> given = versionParts(version);
  const QList<qint64> own = versionParts(current);
  const qsizetype n = std::max(given.size(), own.size());
  // Parts compare as numbers from the left, so 2.0.10 beats 2.0.9. The shorter list is padded with
  // zeros, which makes 2.1 and 2.1.0 equal.
  for (qsizetype i = 0; i < n; ++i) {
    const qint64 a = i < given.size() ? given[i] : 0;
    const qint64 b = i < own.size() ? own[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

QString releaseDownloadAddress(const QJsonObject& release, const QString& origin) {
  // Order is preference: the first key that is present and not null wins, and the fixed installer
  // path serves only when none is.
  for (const auto key : {"installer_url"_L1, "download_url"_L1, "apk_url"_L1}) {
    const QJsonValue v = release.value(key);
    if (!v.isNull() && !v.isUndefined()) return json::text(v);
  }
  return origin + u"/downloads/windows/Velmora-Windows-latest-Setup.exe"_s;
}

QString releaseNotes(const QJsonObject& release) {
  return json::text(release, "notes"_L1, u"优化加速性能与客户端体验，建议立即升级！"_s);
}

std::optional<UpdateOffer> automaticUpdateOffer(const std::optional<QJsonObject>& release, const QString& origin) {
  if (!release) return std::nullopt;
  const QString version = json::text(*release, "version"_L1).trimmed();
  if (version.isEmpty() || !isNewerVersion(version)) return std::nullopt;
  return UpdateOffer{version, releaseDownloadAddress(*release, origin), releaseNotes(*release)};
}

std::optional<UpdateOffer> requestedUpdateOffer(const std::optional<QJsonObject>& release, const QString& origin) {
  if (!release) return std::nullopt;
  // The fallback passed here equals isNewerVersion's default for the running version, so it
  // compares as equal and yields no offer.
  const QString version = json::text(*release, "version"_L1, u"2.0.1"_s);
  if (!isNewerVersion(version)) return std::nullopt;
  return UpdateOffer{version, releaseDownloadAddress(*release, origin), releaseNotes(*release)};
}

bool claimAutomaticUpdateCheck() {
  // The flag is static to the process, so destroying and rebuilding a controller does not reset
  // it.
  static bool claimed = false;
  if (claimed) return false;
  claimed = true;
  return true;
}

}  // namespace velmora::app
