// One start of the daemon: reads its output until the banner, keeps the standard error.
#pragma once

#include <optional>

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

namespace velmora::app {

class LaunchAttempt : public QObject {
  Q_OBJECT

 public:
  // Standard error kept for the error message of a daemon that dies before its banner.
  static constexpr qsizetype kStderrLimit = 4000;

  using QObject::QObject;

  // Feed raw output; complete lines are handled, the rest waits for more.
  void feedStdout(const QByteArray& bytes);
  void feedStderr(const QByteArray& bytes);
  // The stream ended: a last line without a line feed is handled too.
  void finishStreams();

  void fail(const QString& message);

  bool isCompleted() const { return completed_; }
  const std::optional<QJsonObject>& banner() const { return banner_; }
  const std::optional<QString>& failure() const { return failure_; }
  const QString& stderrText() const { return stderr_; }

 signals:
  void completed();

 private:
  void stdoutLine(const QByteArray& line);
  void stderrLine(const QByteArray& line);

  QByteArray stdoutPending_;
  QByteArray stderrPending_;
  QString stderr_;
  bool completed_ = false;
  std::optional<QJsonObject> banner_;
  std::optional<QString> failure_;
};

}  // namespace velmora::app
