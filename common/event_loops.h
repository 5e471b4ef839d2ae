// Event loops of one thread each: io_contexts made for one thread, so the work of whatever
// lives on one (a client connection, a QUIC connection) needs no lock. Never destroyed:
// what lives on them may outlive whoever made them, and idle threads cost nothing. A
// handler that throws is logged and its loop runs on.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora {

class EventLoops {
 public:
  // `count` loops (at least one), their threads named `name` where the system allows.
  EventLoops(std::size_t count, const char* name);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The next loop, in turn.
  boost::asio::io_context::executor_type next();
  std::vector<boost::asio::any_io_executor> all() const;

  // The processors this process may run on.
  static std::size_t usableProcessors();

 private:
  std::vector<boost::asio::io_context*> contexts_;
  // Held, never reset: the loops run for the life of the process.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace velmora
