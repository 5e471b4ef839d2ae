// The DNS listener: UDP and TCP servers on the configured address, answering through the
// current service. The service can be swapped while they run.
//
// The servers run on io threads of their own, each with its own UDP socket on the
// address (the sockets share the port where the system allows it): answers from the
// pool or the cache take well under a microsecond, and handing each datagram between
// threads would cost more than answering it. Each thread reads and writes datagrams in
// batches where the system has calls for that, answers what it can at once, and runs an
// exchange task only for a query that needs the upstream servers. TCP connections are
// accepted on the first thread and spread over all of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "engine/dns/service.h"

namespace velmora::engine::dns {

// Io threads of a listener unless told otherwise.
std::size_t DefaultServerThreads();

class Server {
 public:
  // Starts both servers; each failure is logged with its own text and leaves that
  // server off. Nothing starts for an empty or unusable address (port 0 picks free
  // ports, for tests). `threads` 0 means DefaultServerThreads().
  static std::shared_ptr<Server> Start(const std::string& address, ServicePtr service, std::size_t threads = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetService(ServicePtr service) { service_.store(std::move(service)); }
  void Close();
  const std::string& address() const { return address_; }
  bool udpRunning() const;
  bool tcpRunning() const;
  // The bound port (useful when the address asked for an ephemeral one in tests).
  std::uint16_t udpPort() const;
  std::uint16_t tcpPort() const;
  // UDP sockets (one per io thread when they can share the port).
  std::size_t udpSockets() const;

 private:
  struct Impl;
  struct Worker;
  explicit Server(std::string address);
  std::shared_ptr<Impl> impl_;
  std::string address_;
  std::atomic<ServicePtr> service_;
};

// Process-wide: the running server, re-created by each apply.
void ReCreateServer(const std::string& address, ServicePtr service);
std::shared_ptr<Server> CurrentServer();

}  // namespace velmora::engine::dns
