#include "app/core/http_exchange.h"

#include <memory>

#include <QPointer>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>

#include <qcoro/qcoroabstractsocket.h>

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

bool hasHead(QNetworkReply* reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(); }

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

namespace {

constexpr qsizetype kMaxLoopbackAnswer = 1 << 20;

// Status and Content-Length (-1 when absent) of a complete head; throws for one we cannot read.
std::pair<int, qsizetype> parseHead(const QByteArray& head) {
  const QList<QByteArray> lines = head.split('\n');
  const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
  bool ok = false;
  const int code = status.size() >= 2 && status[0].startsWith("HTTP/1.") ? status[1].toInt(&ok) : 0;
  if (!ok || code < 100 || code > 999) throw PlatformError(QStringLiteral("malformed HTTP answer"));
  qsizetype length = -1;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon < 0) continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") {
      length = value.toLongLong(&ok);
      if (!ok || length < 0) throw PlatformError(QStringLiteral("malformed HTTP answer"));
    } else if (name == "transfer-encoding" && value.toLower() != "identity") {
      throw PlatformError(QStringLiteral("HTTP answer in an encoding not read here"));
    }
  }
  return {code, length};
}

}  // namespace

QCoro::Task<HttpAnswer> loopbackExchange(quint16 port, QByteArray verb, QByteArray path, QList<QByteArray> headers,
                                         QByteArray body, std::chrono::milliseconds limit) {
  QElapsedTimer clock;
  clock.start();
  const auto left = [&] {
    return std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1),
                                               limit - std::chrono::milliseconds(clock.elapsed()));
  };
  QTcpSocket socket;
  socket.setProxy(QNetworkProxy::NoProxy);
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!co_await qCoro(socket).waitForConnected(left())) {
    throw PlatformError(clock.elapsed() >= limit.count() ? limitText(limit) : socket.errorString());
  }
  QByteArray request = verb + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                       "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
  for (const QByteArray& h : headers) request += h + "\r\n";
  request += "\r\n" + body;
  socket.write(request);

  QByteArray data;
  qsizetype headEnd = -1;
  std::pair<int, qsizetype> head{0, -1};
  for (;;) {
    data += socket.readAll();
    if (data.size() > kMaxLoopbackAnswer) throw PlatformError(QStringLiteral("HTTP answer too large"));
    if (headEnd < 0) {
      const qsizetype end = data.indexOf("\r\n\r\n");
      if (end >= 0) {
        headEnd = end + 4;
        head = parseHead(data.left(end));
      }
    }
    if (headEnd >= 0 && head.second >= 0 && data.size() - headEnd >= head.second) break;
    if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0) {
      if (headEnd < 0 || head.second >= 0) throw PlatformError(socket.errorString());
      break;  // no length given: the answer ends with the connection
    }
    if (clock.elapsed() >= limit.count()) throw PlatformError(limitText(limit));
    co_await qCoro(socket).waitForReadyRead(left());
  }
  const qsizetype length = head.second >= 0 ? head.second : data.size() - headEnd;
  co_return HttpAnswer{head.first, data.mid(headEnd, length)};
}

}  // namespace velmora::app
