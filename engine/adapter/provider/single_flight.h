// Collapses concurrent requests for the same background job into one run: callers that
// arrive while a run is going on wait for it, and callers that arrive within `lifetime`
// after a run ended return at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace velmora::engine::provider {

class SingleFlight : public std::enable_shared_from_this<SingleFlight> {
 public:
  using Work = std::function<boost::asio::awaitable<void>()>;

  static std::shared_ptr<SingleFlight> create(std::chrono::milliseconds lifetime);

  // The run itself is a task of its own, so a caller that gives up waiting (cancelled,
  // timed out) never cuts the run short for the others. `work` must keep whatever it
  // uses alive itself.
  boost::asio::awaitable<void> run(Work work);
  // Forgets the last result; a run going on is not affected.
  void reset();
  bool running() const;

 private:
  explicit SingleFlight(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}
  using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void finish();

  std::chrono::milliseconds lifetime_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::optional<std::chrono::steady_clock::time_point> doneAt_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velmora::engine::provider
