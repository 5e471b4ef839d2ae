// The DNS listener: one UDP and one TCP server on the configured address, answering
// through the current service. The service can be swapped while they run. The servers
// run on a thread of their own: answers from the pool or the cache take a few
// microseconds, and handing each datagram between the engine's threads costs more
// than answering it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/dns/service.h"

namespace velmora::engine::dns {

class Server {
 public:
  // Starts both servers; each failure is logged with its own text and leaves that
  // server off. Nothing starts for an empty or unusable address (port 0 picks free
  // ports, for tests).
  static std::shared_ptr<Server> Start(const std::string& address, ServicePtr service);
  ~Server();

  void SetService(ServicePtr service) { service_.store(std::move(service)); }
  void Close();
  const std::string& address() const { return address_; }
  bool udpRunning() const;
  bool tcpRunning() const;
  // The bound port (useful when the address asked for an ephemeral one in tests).
  std::uint16_t udpPort() const;
  std::uint16_t tcpPort() const;

 private:
  struct Impl;
  explicit Server(std::string address);
  asio::io_context context_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::shared_ptr<Impl> impl_;
  std::string address_;
  std::atomic<ServicePtr> service_;
  friend struct Impl;
};

// Process-wide: the running server, re-created by each apply.
void ReCreateServer(const std::string& address, ServicePtr service);
std::shared_ptr<Server> CurrentServer();

}  // namespace velmora::engine::dns
