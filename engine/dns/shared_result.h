// A value set once by one task and awaited by any number of others, on any threads.
// Waiters that give up (cancellation) leave the value to the rest.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::engine::dns {

namespace asio = boost::asio;

// Copies handed to each waiter; messages are cloned, results copied through.
template <class T>
  requires std::copy_constructible<T>
T cloneValue(const T& value) {
  return value;
}
template <class T, class E>
std::expected<T, E> cloneValue(const std::expected<T, E>& value) {
  if (!value) return std::unexpected(value.error());
  return cloneValue(*value);
}

template <class T>
class SharedResult {
 public:
  // False when a value was set before.
  bool Set(T value) {
    std::vector<std::shared_ptr<Channel>> waiters;
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(value));
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->try_send(boost::system::error_code{});
    return true;
  }

  bool Ready() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

  // A copy of the value; nullopt when the wait was cancelled.
  asio::awaitable<std::optional<T>> Wait() {
    std::shared_ptr<Channel> channel;
    {
      std::lock_guard lock(mu_);
      if (value_) co_return copy();
      channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
      waiters_.push_back(channel);
    }
    co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    if (!value_) co_return std::nullopt;
    co_return copy();
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Callers hold mu_.
  std::optional<T> copy() const { return cloneValue(*value_); }

  mutable std::mutex mu_;
  std::optional<T> value_;
  std::vector<std::shared_ptr<Channel>> waiters_;
};

}  // namespace velmora::engine::dns
