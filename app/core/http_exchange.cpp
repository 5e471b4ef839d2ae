#include "app/core/http_exchange.h"

#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "app/core/errors.h"
#include "app/core/signal_race.h"

namespace velmora::app {
namespace {

struct ReplyDeleter {
  void operator()(QNetworkReply* r) const {
    if (!r) return;
    if (!r->isFinished()) r->abort();
    r->deleteLater();
  }
};

QString limitText(std::chrono::milliseconds limit) {
  return QStringLiteral("request timed out after %1 ms").arg(limit.count());
}

bool hasHead(QNetworkReply* reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

}  // namespace

QCoro::Task<HttpAnswer> exchange(QNetworkAccessManager* manager, QNetworkRequest request, QByteArray verb,
                                 std::optional<QByteArray> body, ExchangeLimits limits) {
  std::unique_ptr<QNetworkReply, ReplyDeleter> reply;
  if (body) {
    // Said explicitly, also for an empty body: without it a keep-alive peer cannot tell
    // where this request ends and the next begins.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
    reply.reset(manager->sendCustomRequest(request, verb, *body));
  } else {
    reply.reset(manager->sendCustomRequest(request, verb));
  }
  QNetworkReply* r = reply.get();

  if (limits.whole) {
    if (!r->isFinished()) {
      SignalRace race(*limits.whole);
      race.on(r, &QNetworkReply::finished);
      const int got = co_await race;
      if (got == SignalRace::kTimedOut) throw PlatformError(limitText(*limits.whole));
    }
  } else {
    if (!r->isFinished() && !hasHead(r)) {
      SignalRace race(limits.send);
      race.on(r, &QNetworkReply::requestSent).on(r, &QNetworkReply::metaDataChanged).on(r, &QNetworkReply::finished);
      const int got = co_await race;
      if (got == SignalRace::kTimedOut) throw PlatformError(limitText(limits.send));
    }
    if (!r->isFinished() && !hasHead(r)) {
      SignalRace race(limits.head);
      race.on(r, &QNetworkReply::metaDataChanged).on(r, &QNetworkReply::finished);
      const int got = co_await race;
      if (got == SignalRace::kTimedOut) throw PlatformError(limitText(limits.head));
    }
    if (!r->isFinished()) {
      SignalRace race(limits.body);
      race.on(r, &QNetworkReply::finished);
      const int got = co_await race;
      if (got == SignalRace::kTimedOut) throw PlatformError(limitText(limits.body));
    }
  }

  const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    throw PlatformError(r->errorString().isEmpty() ? QStringLiteral("network error") : r->errorString());
  }
  HttpAnswer answer;
  answer.status = status.toInt();
  answer.body = r->readAll();
  co_return answer;
}

}  // namespace velmora::app
