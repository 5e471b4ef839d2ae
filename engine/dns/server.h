// The DNS listener: one UDP and one TCP server on the configured address, answering
// through the current service. The service can be swapped while they run.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "engine/dns/service.h"

namespace velmora::engine::dns {

class Server {
 public:
  // Starts both servers; each failure is logged with its own text and leaves that
  // server off. Nothing starts for an empty or unusable address or port 0.
  static std::shared_ptr<Server> Start(asio::any_io_executor executor, const std::string& address, ServicePtr service);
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
  explicit Server(std::shared_ptr<Impl> impl, std::string address);
  std::shared_ptr<Impl> impl_;
  std::string address_;
  std::atomic<ServicePtr> service_;
  friend struct Impl;
};

// Process-wide: the running server, re-created by each apply.
void ReCreateServer(asio::any_io_executor executor, const std::string& address, ServicePtr service);
std::shared_ptr<Server> CurrentServer();

}  // namespace velmora::engine::dns
