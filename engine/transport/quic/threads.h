// Event loops of one thread each that QUIC connections live on. A connection's packet
// work (receiving, decrypting, acknowledging, sending) is one thread's, while the streams
// it carries are read and written by their callers on their own threads: a bulk transfer
// keeps two cores busy (the connection's and the relay's) instead of one.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora::engine::quic {

class ConnectionThreads {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // The process's set, started on first use: a thread per four processors, one to four.
  static ConnectionThreads& shared();

  explicit ConnectionThreads(unsigned count);
  ~ConnectionThreads();  // stops the loops and joins their threads
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // The loop for a new connection, in turn.
  Executor next();
  std::size_t size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<Executor>> work_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

}  // namespace velmora::engine::quic
