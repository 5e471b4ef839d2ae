/*
 * Lets many callers share one run of a background job. Under the mutex, run() returns at once on a
 * fresh result, or queues a waiter and, when nothing is running, spawns the job. finish() then
 * stamps the time and wakes the whole queue.
 */
#include "engine/adapter/provider/single_flight.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"

namespace velmora::engine::provider {

namespace asio = boost::asio;

std::shared_ptr<SingleFlight> SingleFlight::create(std::chrono::milliseconds lifetime) {
  return std::shared_ptr<SingleFlight>(new SingleFlight(lifetime));
}

asio::awaitable<void> SingleFlight::run(Work work) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    // With a lifetime of 1000 ms, a call 400 ms after the end returns here, and one at 1000 ms
    // starts a new run.
    if (!running_ && doneAt_ && std::chrono::steady_clock::now() - *doneAt_ < lifetime_) co_return;
    // Room for the one signal, so a signal sent before the wait begins is not lost.
    waiter = std::make_shared<Waiter>(executor, 1);
    waiters_.push_back(waiter);
    if (!running_) running_ = start = true;
  }
  if (start) {
    auto self = shared_from_this();
    asio::co_spawn(
        executor,
        [self, work = std::move(work)]() -> asio::awaitable<void> {
          try {
            co_await work();
          } catch (const std::exception& e) {
            // A failed job still reaches finish(), so its waiters wake and it counts as a finished
            // run.
            log::error(std::string("background check failed: ") + e.what());
          }
          self->finish();
        },
        asio::detached);
  }
  co_await waiter->async_receive(asio::use_awaitable);
}

void SingleFlight::finish() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    doneAt_ = std::chrono::steady_clock::now();
    // Emptied under the lock, so a run started right after gathers its own waiters.
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->try_send(boost::system::error_code{});
}

void SingleFlight::reset() {
  std::lock_guard lock(mu_);
  doneAt_.reset();
}

bool SingleFlight::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace velmora::engine::provider
