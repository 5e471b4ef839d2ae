// The UI bundle's two error kinds, plus the platform failures the screens show as they are.
// They travel as exceptions because coroutine tasks carry them to the awaiting caller.
#pragma once

#include <exception>
#include <string>

#include <QString>

namespace velmora::app {

// Base of every failure raised by the app core; text() is what a screen shows.
class AppError : public std::exception {
 public:
  explicit AppError(QString message) : message_(std::move(message)), what_(message_.toStdString()) {}
  const QString& message() const noexcept { return message_; }
  virtual QString text() const { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString message_;
  std::string what_;
};

// A failure of the daemon or its launch. Shown as "Exception: " + message.
class CoreError : public AppError {
 public:
  using AppError::AppError;
  QString text() const override { return QStringLiteral("Exception: ") + message(); }
};

// A failure reported by (or on the way to) the service. statusCode is 0 when no HTTP answer
// was involved.
class ApiError : public AppError {
 public:
  explicit ApiError(QString message, int statusCode = 0) : AppError(std::move(message)), statusCode_(statusCode) {}
  int statusCode() const noexcept { return statusCode_; }

 private:
  int statusCode_;
};

// A platform failure passed on unchanged: network, time-out, process start, file system,
// or an answer of the wrong shape.
class PlatformError : public AppError {
 public:
  using AppError::AppError;
};

// The text a screen shows for any failure that reached it.
QString errorText(std::exception_ptr error);

}  // namespace velmora::app
