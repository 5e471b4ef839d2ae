// The mixed port: one TCP listener that serves HTTP proxy, SOCKS4/4a and SOCKS5 clients,
// told apart by their first byte, and its UDP companion for SOCKS5 UDP relay.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/inbound.h"

namespace velmora::engine::mixed {

// "host:port"; ":port" (or "*:port") listens on every interface, both families where
// the host has IPv6.
Result<asio::ip::tcp::endpoint> listenEndpoint(std::string_view address);

// Where accepted clients run. Connection threads: one event loop per processor, each
// client wholly on one of them, handed out in turn (no locking between the steps of a
// connection, no thread hops). Listener executor: each client on a strand of the
// listener's own executor.
enum class ClientThreads { ConnectionThreads, ListenerExecutor };

// The process's connection threads, started on first use; they live as long as the
// process.
asio::any_io_executor nextConnectionExecutor();
std::vector<asio::any_io_executor> connectionExecutors();

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and starts accepting on `executor`. `tunnel` must outlive the listener and
  // every connection it handed over.
  static Result<std::shared_ptr<Listener>> New(asio::any_io_executor executor, std::string address, Tunnel& tunnel,
                                               inbound::Additions additions = {},
                                               ClientThreads threads = ClientThreads::ConnectionThreads);
  ~Listener();

  // The bound address ("127.0.0.1:7890").
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  std::uint16_t Port() const { return bound_.port(); }
  void Close();

 private:
  Listener(std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors, std::string address, Tunnel& tunnel,
           inbound::Additions additions, ClientThreads threads);
  void startAccepting(asio::ip::tcp::acceptor& acceptor);

  // One acceptor, or on Linux with connection threads one per thread on a shared port
  // (the kernel spreads the clients, each is served where it was accepted).
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  ClientThreads threads_;
  asio::ip::tcp::endpoint bound_;
  std::string addr_;
  Tunnel& tunnel_;
  inbound::Additions additions_;
  std::atomic<bool> closed_{false};
};

class UDPListener : public std::enable_shared_from_this<UDPListener> {
 public:
  static Result<std::shared_ptr<UDPListener>> New(asio::any_io_executor executor, std::string address, Tunnel& tunnel,
                                                  inbound::Additions additions = {"DEFAULT-SOCKS", ""});
  ~UDPListener();

  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  void Close();

 private:
  UDPListener(std::shared_ptr<asio::ip::udp::socket> socket, std::string address, Tunnel& tunnel,
              inbound::Additions additions);
  void startReceiving();

  std::shared_ptr<asio::ip::udp::socket> socket_;
  asio::ip::udp::endpoint bound_;
  std::string addr_;
  Tunnel& tunnel_;
  inbound::Additions additions_;
  std::atomic<bool> closed_{false};
};

}  // namespace velmora::engine::mixed
