// Shared pieces of the app core tests: running coroutine tasks to completion, the fake
// service process, and the fake daemon's journal.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include "app/core/errors.h"

namespace velmora::app::test {

inline QString messageOf(std::exception_ptr e);

namespace detail {

template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <class T>
QCoro::Task<void> drive(QCoro::Task<T> task, Outcome<T>* out, QEventLoop* loop) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
  loop->quit();
}

struct Unit {};

}  // namespace detail

// Runs the task on a nested event loop until it ends; a failure is rethrown. (QCoro's own
// waitFor never returns when the task throws.)
template <class T>
T run(QCoro::Task<T> task) {
  QEventLoop loop;
  if constexpr (std::is_void_v<T>) {
    detail::Outcome<detail::Unit> out;
    auto wrapped = [](QCoro::Task<void> t) -> QCoro::Task<detail::Unit> {
      co_await std::move(t);
      co_return detail::Unit{};
    }(std::move(task));
    auto driver = detail::drive<detail::Unit>(std::move(wrapped), &out, &loop);
    if (!out.done) loop.exec();
    if (out.error) {
      qInfo("task failed: %s", qPrintable(messageOf(out.error)));
      std::rethrow_exception(out.error);
    }
  } else {
    detail::Outcome<T> out;
    auto driver = detail::drive<T>(std::move(task), &out, &loop);
    if (!out.done) loop.exec();
    if (out.error) {
      qInfo("task failed: %s", qPrintable(messageOf(out.error)));
      std::rethrow_exception(out.error);
    }
    return std::move(*out.value);
  }
}

// The failure of a task, or null when it succeeded.
template <class T>
std::exception_ptr failureOf(QCoro::Task<T> task) {
  try {
    run(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

inline QString messageOf(std::exception_ptr e) {
  if (!e) return QStringLiteral("<no failure>");
  try {
    std::rethrow_exception(e);
  } catch (const AppError& err) {
    return err.message();
  } catch (const std::exception& err) {
    return QString::fromUtf8(err.what());
  }
  return {};
}

inline int apiStatusOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ApiError& err) {
    return err.statusCode();
  } catch (...) {
  }
  return -1;
}

// Spins the event loop until `done` holds or `limit` passes; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  return true;
}

// A blocking JSON exchange for test set-up (never for the code under test).
inline QJsonObject httpJson(const QString& method, const QString& url, const QJsonObject& body = {}) {
  QNetworkAccessManager nam;
  QNetworkRequest req{QUrl(url)};
  req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply = method == QLatin1String("POST")
                             ? nam.post(req, QJsonDocument(body).toJson(QJsonDocument::Compact))
                             : nam.get(req);
  waitUntil([reply] { return reply->isFinished(); });
  const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
  reply->deleteLater();
  return out;
}

// The fake service as a child process on a loopback port.
class FakeServiceProcess {
 public:
  FakeServiceProcess() {
    process_.setProgram(QStringLiteral(VELMORA_FAKE_SERVICE_BIN));
    process_.start();
    if (!process_.waitForStarted(5000)) return;
    waitUntil([this] { return process_.canReadLine(); }, std::chrono::seconds(10));
    origin_ = QJsonDocument::fromJson(process_.readLine()).object().value("origin").toString();
  }
  ~FakeServiceProcess() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  const QString& origin() const { return origin_; }
  bool ok() const { return !origin_.isEmpty(); }

  void faults(const QJsonArray& list) { httpJson("POST", origin_ + "/__fake/faults", {{"faults", list}}); }
  void state(const QJsonObject& s) { httpJson("POST", origin_ + "/__fake/state", s); }
  void reset() { httpJson("POST", origin_ + "/__fake/reset"); }
  QJsonObject requests() { return httpJson("GET", origin_ + "/__fake/requests"); }
  // The logged requests whose path is `path`.
  QList<QJsonObject> requestsTo(const QString& path) {
    QList<QJsonObject> out;
    for (const QJsonValue& v : requests().value("requests").toArray()) {
      if (v.toObject().value("path").toString() == path) out.append(v.toObject());
    }
    return out;
  }

 private:
  QProcess process_;
  QString origin_;
};

// The fake daemon's journal: one JSON object per line.
inline QList<QJsonObject> readJournal(const QString& path) {
  QList<QJsonObject> out;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.trimmed().isEmpty()) out.append(QJsonDocument::fromJson(line).object());
  }
  return out;
}

inline QList<QJsonObject> journalPath(const QString& journal, const QString& path) {
  QList<QJsonObject> out;
  for (const QJsonObject& e : readJournal(journal)) {
    if (e.value("path").toString() == path) out.append(e);
  }
  return out;
}

inline int journalLaunches(const QString& journal) {
  int n = 0;
  for (const QJsonObject& e : readJournal(journal)) n += e.value("event").toString() == QLatin1String("launch");
  return n;
}

}  // namespace velmora::app::test
