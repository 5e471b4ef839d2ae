// Completion tokens, time limits and spawning for the engine's coroutines.
//
// `kTuple` makes an operation's error part of its result (`auto [ec, n] = co_await
// socket.async_read_some(buffer, kTuple);`), so a failed read is a value to look at rather
// than an exception. Objects used that way throughout can take the token as their default:
// `TupleDefault<asio::ip::tcp::socket>`, as Asio's own examples do with as_default_on_t.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.h"

namespace velmora::engine {

namespace asio = boost::asio;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using TupleToken = std::remove_const_t<decltype(kTuple)>;

template <class IoObject>
using TupleDefault = typename TupleToken::template as_default_on_t<IoObject>;

namespace detail {

// What a relayed coroutine and its caller share. The work's cancellation signal lives here
// rather than in either frame, and is emitted only on the work's executor, so neither side
// ending first can free it under the other.
struct RelayShared {
  explicit RelayShared(asio::any_io_executor h) : home(std::move(h)) {}
  asio::any_io_executor home;
  asio::cancellation_signal cancel;
};

// Sits in the caller's cancellation slot and carries a cancellation over to the work.
struct RelayCancel {
  std::shared_ptr<RelayShared> shared;
  void operator()(asio::cancellation_type_t type) const {
    asio::post(shared->home, [s = shared, type] { s->cancel.emit(type); });
  }
};

// The work's completion: runs on the work's executor and hands the result to the caller on
// the caller's own executor. It has no executor of its own on purpose, so the spawn emits
// the work's cancellation directly instead of dispatching it with a pointer into state the
// caller may already have released.
template <class Handler>
struct RelayDone {
  std::shared_ptr<RelayShared> shared;
  Handler handler;
  template <class... Value>
  void operator()(std::exception_ptr error, Value... value) {
    auto ex = asio::get_associated_executor(handler, shared->home);
    asio::dispatch(ex, [h = std::move(handler), error, ... v = std::move(value)]() mutable {
      std::move(h)(error, std::move(v)...);
    });
  }
};

template <class T>
struct RelaySignatureOf {
  using type = void(std::exception_ptr, T);
};
template <>
struct RelaySignatureOf<void> {
  using type = void(std::exception_ptr);
};
template <class T>
using RelaySignature = typename RelaySignatureOf<T>::type;

}  // namespace detail

// Runs `work` as a coroutine of its own on `home` and gives its result (or exception) to
// the caller. Awaiting `co_spawn(home, work, use_awaitable)` directly binds the work to the
// caller's cancellation slot, and Asio then posts the cancellation to `home` holding a bare
// pointer into that slot: when the work finishes meanwhile and the caller moves on (as the
// loser of a `||` race does), the posted cancellation touches freed memory. Here the caller's
// cancellation is forwarded through state both sides own, and delivered on `home` only.
template <class T>
asio::awaitable<T> runOn(asio::any_io_executor home, asio::awaitable<T> work) {
  auto initiation = [](auto handler, asio::any_io_executor home, asio::awaitable<T> work) {
    auto shared = std::make_shared<detail::RelayShared>(home);
    // Before the spawn: once spawned, the work may finish and resume the caller, which
    // clears its slot, on another thread.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<detail::RelayCancel>(detail::RelayCancel{shared});
    auto workSlot = shared->cancel.slot();
    asio::co_spawn(home, std::move(work),
                   asio::bind_cancellation_slot(
                       workSlot, detail::RelayDone<std::decay_t<decltype(handler)>>{shared, std::move(handler)}));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, detail::RelaySignature<T>>(
      initiation, asio::use_awaitable, std::move(home), std::move(work));
}

// Runs `work` on a strand of its own over the caller's execution context. The engine's
// context is run by a pool of threads, and a `||` race emits the cancellation of its losing
// branch from the thread the winner finished on, while the loser may be completing, and
// releasing the operation the cancellation reaches, on another. Work that races branches
// (time limits, watchdogs) runs here, where its branches and their completions take turns.
template <class T>
asio::awaitable<T> serialised(asio::awaitable<T> work) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await runOn(asio::any_io_executor(asio::make_strand(ex)), std::move(work));
}

namespace detail {

template <class T>
asio::awaitable<Result<T>> raceTimer(asio::awaitable<Result<T>> op, std::chrono::steady_clock::duration limit,
                                     std::optional<std::string> label) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return label ? failf("{}: i/o timeout", *label) : fail("i/o timeout");
  co_return std::move(std::get<0>(outcome));
}

}  // namespace detail

// Runs `op` and fails with "<what>: i/o timeout" when it outlasts `limit`; the operation is
// cancelled then (its awaitable is destroyed at its next suspension point). The race runs
// serialised: see there.
template <class T>
asio::awaitable<Result<T>> withTimeout(asio::awaitable<Result<T>> op, std::chrono::steady_clock::duration limit,
                                       std::string_view what) {
  co_return co_await serialised(detail::raceTimer(std::move(op), limit, std::string(what)));
}

// As above, failing with the bare "i/o timeout".
template <class T>
asio::awaitable<Result<T>> withTimeout(asio::awaitable<Result<T>> op, std::chrono::steady_clock::duration limit) {
  co_return co_await serialised(detail::raceTimer(std::move(op), limit, std::nullopt));
}

// The completion handler for a coroutine spawned to run on its own
// (`co_spawn(ex, work(), logEscaped("dns server"))`): an exception that escapes it is
// logged with `what` instead of vanishing as it does with `detached`. `what` is a string
// that outlives the coroutine (a literal), so spawning a connection's task allocates nothing.
class LogEscaped {
 public:
  explicit LogEscaped(const char* what) : what_(what) {}
  void operator()(std::exception_ptr error) const;
  template <class T>
  void operator()(std::exception_ptr error, T&&) const {
    (*this)(error);
  }

 private:
  const char* what_;
};

inline LogEscaped logEscaped(const char* what) { return LogEscaped(what); }

}  // namespace velmora::engine
