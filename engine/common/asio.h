// Completion tokens, time limits and spawning for the engine's coroutines.
//
// `kTuple` makes an operation's error part of its result (`auto [ec, n] = co_await
// socket.async_read_some(buffer, kTuple);`), so a failed read is a value to look at rather
// than an exception. Objects used that way throughout can take the token as their default:
// `TupleDefault<asio::ip::tcp::socket>`, as Asio's own examples do with as_default_on_t.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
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

// Runs `op` and fails with "<what>: i/o timeout" when it outlasts `limit`; the operation is
// cancelled then (its awaitable is destroyed at its next suspension point).
template <class T>
asio::awaitable<Result<T>> withTimeout(asio::awaitable<Result<T>> op, std::chrono::steady_clock::duration limit,
                                       std::string_view what) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::string label(what);
  auto outcome = co_await (std::move(op) || timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return failf("{}: i/o timeout", label);
  co_return std::move(std::get<0>(outcome));
}

// As above, failing with the bare "i/o timeout".
template <class T>
asio::awaitable<Result<T>> withTimeout(asio::awaitable<Result<T>> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return fail("i/o timeout");
  co_return std::move(std::get<0>(outcome));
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
