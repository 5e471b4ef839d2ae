// The mixed port: one TCP listener that serves HTTP proxy, SOCKS4/4a and SOCKS5 clients,
// told apart by their first byte, and its UDP companion for SOCKS5 UDP relay.
#pragma once

#include <atomic>
#include <memory>
#include <string>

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

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and starts accepting on `executor`. `tunnel` must outlive the listener.
  static Result<std::shared_ptr<Listener>> New(asio::any_io_executor executor, std::string address, Tunnel& tunnel,
                                               inbound::Additions additions = {});
  ~Listener();

  // The bound address ("127.0.0.1:7890").
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  std::uint16_t Port() const { return bound_.port(); }
  void Close();

 private:
  Listener(asio::ip::tcp::acceptor acceptor, std::string address, Tunnel& tunnel, inbound::Additions additions);
  void startAccepting();

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint bound_;
  std::string addr_;
  Tunnel& tunnel_;
  inbound::Additions additions_;
  std::atomic<bool> closed_{false};
};

class UDPListener : public std::enable_shared_from_this<UDPListener> {
 public:
  static Result<std::shared_ptr<UDPListener>> New(asio::any_io_executor executor, std::string address,
                                                  Tunnel& tunnel, inbound::Additions additions = {"DEFAULT-SOCKS", ""});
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
