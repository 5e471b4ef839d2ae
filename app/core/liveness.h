// Tells a coroutine of an object, after each of its suspensions, whether the object still
// exists. The coroutine frames of the app core outlive their objects: a pending request,
// timer or child process may resume one after (or while) its object is destroyed, and from
// then on the coroutine must not touch a member.
//
// The owner holds a Liveness member and calls end() first thing in its destructor, so that
// coroutines resumed by its own teardown (its children go last, after its members) already
// see it as gone. Each coroutine takes a token before its first suspension and checks it
// after every co_await, on the normal and on the failure path.
#pragma once

#include <memory>

#include <QString>

#include "app/core/errors.h"

namespace velmora::app {

class Liveness {
 public:
  class Token {
   public:
    bool alive() const { return *flag_; }
    explicit operator bool() const { return alive(); }
    // Throws PlatformError naming the owner when it has gone.
    void check() const {
      if (!*flag_) throw PlatformError(*what_ + QStringLiteral(" was destroyed while this operation was pending"));
    }

   private:
    friend class Liveness;
    Token(std::shared_ptr<const bool> flag, std::shared_ptr<const QString> what)
        : flag_(std::move(flag)), what_(std::move(what)) {}
    std::shared_ptr<const bool> flag_;
    std::shared_ptr<const QString> what_;
  };

  // `what` names the owner in the error of check(), e.g. "the daemon launcher".
  explicit Liveness(QString what) : what_(std::make_shared<const QString>(std::move(what))) {}
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;
  ~Liveness() { end(); }

  void end() { *flag_ = false; }
  Token token() const { return Token(flag_, what_); }

 private:
  std::shared_ptr<bool> flag_ = std::make_shared<bool>(true);
  std::shared_ptr<const QString> what_;
};

}  // namespace velmora::app
