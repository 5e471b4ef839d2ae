#include "engine/adapter/provider/task_group.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "engine/common/asio.h"

namespace velmora::engine::provider {

namespace asio = boost::asio;

namespace {

struct Batch {
  std::vector<Job> jobs;
  std::atomic<std::size_t> next{0};
};

// Each worker takes the next job until none is left, so `limit` workers bound the jobs
// that run at once however long each one takes.
asio::awaitable<void> worker(std::shared_ptr<Batch> batch) {
  for (;;) {
    const std::size_t i = batch->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= batch->jobs.size()) co_return;
    bool failed = false;
    try {
      co_await batch->jobs[i]();
    } catch (const std::exception& e) {
      log::debug(std::string("job ended early: ") + e.what());
      failed = true;
    }
    // A cancelled wait ends the remaining jobs too.
    if (failed) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
}

template <class Op>
asio::awaitable<void> waitForAll(std::vector<Op> ops) {
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> runLimited(std::vector<Job> jobs, std::size_t limit) {
  if (jobs.empty()) co_return;
  if (limit == 0) limit = 1;
  auto executor = co_await asio::this_coro::executor;
  auto batch = std::make_shared<Batch>();
  batch->jobs = std::move(jobs);
  const std::size_t workers = std::min(limit, batch->jobs.size());

  using Op = decltype(asio::co_spawn(executor, worker(batch), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) ops.push_back(asio::co_spawn(executor, worker(batch), asio::deferred));
  // The workers run on the caller's pool; the group is launched and waited for on a strand
  // of its own. Otherwise the last worker, ending on another thread while the launch is
  // still under way, resumes and frees the waiting frame from under it.
  co_await engine::serialised(waitForAll(std::move(ops)));
}

}  // namespace velmora::engine::provider
