// How AppController's operations await the tasks they start (app_controller*.cpp).
#pragma once

#include <exception>
#include <optional>

#include <QCoro/QCoroTask>

namespace velmora::app::detail {

// The outcome of a task: its value or its failure.
template <class T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr error;
};

// Awaits a task and keeps its failure instead of throwing it. The outcome travels in the
// result, never through a pointer into the caller's frame: a caller that stops early (its
// controller gone) may leave this task running after its own frame is freed.
template <class T>
QCoro::Task<Settled<T>> settle(QCoro::Task<T> task) {
  Settled<T> out;
  try {
    out.value.emplace(co_await std::move(task));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// The failure of a task, null when it succeeded. (A task cannot carry an exception_ptr
// as its value.)
struct Failure {
  std::exception_ptr error;
};

inline QCoro::Task<Failure> failureOf(QCoro::Task<void> task) {
  Failure out;
  try {
    co_await std::move(task);
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

}  // namespace velmora::app::detail
