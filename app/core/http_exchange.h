// One HTTP exchange on a QNetworkAccessManager with the time limits the callers need.
#pragma once

#include <chrono>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QString>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace velmora::app {

struct HttpAnswer {
  int status = 0;
  QByteArray body;
};

// Either one limit for the whole exchange, or a limit for each of its three steps: until
// the request is on the wire, until the answer's head has arrived, until the body is read.
struct ExchangeLimits {
  std::optional<std::chrono::milliseconds> whole;
  std::chrono::milliseconds send{-1};
  std::chrono::milliseconds head{-1};
  std::chrono::milliseconds body{-1};

  static ExchangeLimits total(std::chrono::milliseconds limit) { return {limit, {}, {}, {}}; }
  static ExchangeLimits steps(std::chrono::milliseconds send, std::chrono::milliseconds head,
                              std::chrono::milliseconds body) {
    return {std::nullopt, send, head, body};
  }
};

// Sends the request and returns status and body of any HTTP answer, error statuses included.
// A failure to get an answer (refused, reset, time-out, ...) throws PlatformError with the
// platform's text.
QCoro::Task<HttpAnswer> exchange(QNetworkAccessManager* manager, QNetworkRequest request, QByteArray verb,
                                 std::optional<QByteArray> body, ExchangeLimits limits);

// The same against a server on 127.0.0.1, on a socket of its own with "Connection: close".
// For many requests at once: a network access manager serves six at a time per host, and
// each manager runs a thread of its own. `headers` are complete lines without the line end.
// The answer must carry a Content-Length or end with the connection; at most 1 MiB.
QCoro::Task<HttpAnswer> loopbackExchange(quint16 port, QByteArray verb, QByteArray path, QList<QByteArray> headers,
                                         QByteArray body, std::chrono::milliseconds limit);

}  // namespace velmora::app
