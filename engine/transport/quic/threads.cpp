#include "engine/transport/quic/threads.h"

#include <algorithm>

#ifdef __linux__
#include <pthread.h>
#endif

namespace velmora::engine::quic {

ConnectionThreads& ConnectionThreads::shared() {
  static ConnectionThreads threads(std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u));
  return threads;
}

ConnectionThreads::ConnectionThreads(unsigned count) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    // Made for one thread: the connection's state needs no lock and Asio takes none.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) {
    threads_.emplace_back([io = loop.get()] { io->run(); });
#ifdef __linux__
    pthread_setname_np(threads_.back().native_handle(), "quic");
#endif
  }
}

ConnectionThreads::~ConnectionThreads() {
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
}

ConnectionThreads::Executor ConnectionThreads::next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

}  // namespace velmora::engine::quic
