/*
 * Starts the requested io_contexts, each run by its own detached thread, and hands out their
 * executors. The constructor alone fills both vectors, so next() and all() read them without a
 * lock; only the atomic counter changes afterwards.
 */
#include "common/event_loops.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "common/log.h"

namespace velmora {

EventLoops::EventLoops(std::size_t count, const char* name) {
  // A count of 0 still makes one loop, which next() needs because it divides by the number of
  // contexts.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i) {
    auto* context = new boost::asio::io_context(1);
    // The guard comes before the thread: run() on a context without work returns at once, ending
    // its loop.
    work_.push_back(boost::asio::make_work_guard(*context));
    contexts_.push_back(context);
    std::thread thread([context, what = std::string(name)] {
      for (;;) {
        try {
          context->run();
          return;
        } catch (const std::exception& e) {
          log::error(what + " thread: uncaught exception", {{"error", e.what()}});
        }
      }
    });
#if defined(__linux__)
    pthread_setname_np(thread.native_handle(), name);
#endif
    thread.detach();
  }
}

boost::asio::io_context::executor_type EventLoops::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

std::vector<boost::asio::any_io_executor> EventLoops::all() const {
  std::vector<boost::asio::any_io_executor> out;
  for (auto* context : contexts_) out.push_back(context->get_executor());
  return out;
}

std::size_t EventLoops::usableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

}  // namespace velmora
