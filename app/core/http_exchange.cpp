/*
 * Sends one request and races the reply's signals against time limits, either in one wait for the
 * whole or in up to three waits for sending, head and body. ReplyGuard owns the reply, so a throw
 * on any path also cleans it up. After each wait throwIfGone() must run before the raw pointer is
 * used, since the reply may have been deleted meanwhile.
 */
#include "app/core/http_exchange.h"

#include <memory>

#include <QPointer>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "app/core/errors.h"
#include "app/core/signal_race.h"

namespace velmora::app {
namespace {

// Owns the reply for the exchange. The manager may delete its replies first (it goes away
// with its owner), so the reply is only touched while it still exists.
class ReplyGuard {
 public:
  explicit ReplyGuard(QNetworkReply* reply) : reply_(reply) {}
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;
  // This is where a timed-out request is really aborted. Deletion is deferred because the
  // coroutine may have been resumed from one of the reply's own signals.
  ~ReplyGuard() {
    if (!reply_) return;
    if (!reply_->isFinished()) reply_->abort();
    reply_->deleteLater();
  }
  QNetworkReply* get() const { return reply_.data(); }

 private:
  QPointer<QNetworkReply> reply_;
};

void throwIfGone(const ReplyGuard& guard) {
  if (!guard.get()) throw PlatformError(QStringLiteral("request cancelled"));
}

QString limitText(std::chrono::milliseconds limit) {
  return QStringLiteral("request timed out after %1 ms").arg(limit.count());
}

// The status attribute is unset until the answer's head has arrived, so it serves as the test for
// that.
bool hasHead(QNetworkReply* reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

}  // namespace

QCoro::Task<HttpAnswer> exchange(QNetworkAccessManager* manager, QNetworkRequest request, QByteArray verb,
                                 std::optional<QByteArray> body, ExchangeLimits limits) {
  QNetworkReply* created = nullptr;
  if (body) {
    // Said explicitly, also for an empty body: without it a keep-alive peer cannot tell
    // where this request ends and the next begins.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
    created = manager->sendCustomRequest(request, verb, *body);
  } else {
    created = manager->sendCustomRequest(request, verb);
  }
  const ReplyGuard reply(created);
  QNetworkReply* r = created;

  if (limits.whole) {
    // A finished reply will not emit finished() again, so waiting for it would run into the limit.
    if (!r->isFinished()) {
      SignalRace race(*limits.whole);
      race.on(r, &QNetworkReply::finished).on(r, &QObject::destroyed);
      const int got = co_await race;
      throwIfGone(reply);
      if (got == SignalRace::kTimedOut) throw PlatformError(limitText(*limits.whole));
    }
  } else {
    // Each step has its own clock: limits of 5, 10 and 30 seconds allow up to 45 in total. The
    // head or the end of the reply also ends this wait, and the next step is then skipped.
    if (!r->isFinished() && !hasHead(r)) {
      SignalRace race(limits.send);
      race.on(r, &QNetworkReply::requestSent)
          .on(r, &QNetworkReply::metaDataChanged)
          .on(r, &QNetworkReply::finished)
          .on(r, &QObject::destroyed);
      const int got = co_await race;
      throwIfGone(reply);
      if (got == SignalRace::kTimedOut) throw PlatformError(limitText(limits.send));
    }
    if (!r->isFinished() && !hasHead(r)) {
      SignalRace race(limits.head);
      race.on(r, &QNetworkReply::metaDataChanged).on(r, &QNetworkReply::finished).on(r, &QObject::destroyed);
      const int got = co_await race;
      throwIfGone(reply);
      if (got == SignalRace::kTimedOut) throw PlatformError(limitText(limits.head));
    }
    if (!r->isFinished()) {
      SignalRace race(limits.body);
      race.on(r, &QNetworkReply::finished).on(r, &QObject::destroyed);
      const int got = co_await race;
      throwIfGone(reply);
      if (got == SignalRace::kTimedOut) throw PlatformError(limitText(limits.body));
    }
  }

  const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Tests the status and not the reply's error, because Qt reports a 404 as an error although it
  // has a status and a body to return.
  if (!status.isValid()) {
    throw PlatformError(r->errorString().isEmpty() ? QStringLiteral("network error") : r->errorString());
  }
  HttpAnswer answer;
  answer.status = status.toInt();
  answer.body = r->readAll();
  co_return answer;
}

}  // namespace velmora::app
