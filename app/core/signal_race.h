// An awaitable that resumes on the first of several signals, or after a time limit.
#pragma once

#include <chrono>
#include <coroutine>
#include <memory>
#include <vector>

#include <QObject>
#include <QTimer>

namespace velmora::app {

class SignalRace {
 public:
  static constexpr int kTimedOut = -1;

  // A negative timeout never expires.
  explicit SignalRace(std::chrono::milliseconds timeout) : state_(std::make_shared<State>()) {
    state_->timeout = timeout;
  }

  // Adds a signal; its index (0, 1, ...) is what co_await returns when it fires first.
  template <class Object, class Signal>
  SignalRace& on(Object* object, Signal signal) {
    const int index = static_cast<int>(state_->connections.size());
    State* s = state_.get();
    s->connections.push_back(QObject::connect(object, signal, s->timer, [s, index](auto&&...) { s->fire(index); }));
    return *this;
  }

  bool await_ready() const noexcept { return state_->done; }

  void await_suspend(std::coroutine_handle<> handle) {
    State* s = state_.get();
    s->handle = handle;
    if (s->timeout.count() >= 0) {
      s->timer->setSingleShot(true);
      s->connections.push_back(QObject::connect(s->timer, &QTimer::timeout, s->timer, [s] { s->fire(kTimedOut); }));
      s->timer->start(s->timeout);
    }
  }

  int await_resume() {
    state_->disconnectAll();
    return state_->result;
  }

 private:
  // Shared by copies of the awaitable, which the coroutine machinery may make.
  struct State {
    State() : timer(new QTimer) {}
    // The race may end (and this state go) inside one of its own slots, so the timer that
    // is the slots' context is deleted from the event loop, not here.
    ~State() {
      disconnectAll();
      timer->stop();
      timer->deleteLater();
    }

    void fire(int index) {
      if (done) return;
      done = true;
      result = index;
      disconnectAll();
      timer->stop();
      if (handle) {
        auto h = handle;
        handle = nullptr;
        h.resume();
      }
    }

    void disconnectAll() {
      for (auto& c : connections) QObject::disconnect(c);
      connections.clear();
    }

    std::chrono::milliseconds timeout{-1};
    QTimer* timer;
    std::vector<QMetaObject::Connection> connections;
    std::coroutine_handle<> handle;
    bool done = false;
    int result = kTimedOut;
  };

  std::shared_ptr<State> state_;
};

}  // namespace velmora::app
