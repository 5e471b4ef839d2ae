// A plain TCP connection as the engine's Conn. The relay recognises it through
// plainSocket() and may move bytes between two of them without copying.
#pragma once

#include <functional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "engine/constant/conn.h"

namespace velmora::engine::dialer {

class TcpConn : public Conn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  // A connection the dialer opened to `remote` (known, so never asked of the system).
  TcpConn(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote)
      : socket_(std::move(socket)), remote_(remote), remoteKnown_(true) {}
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  executor_type get_executor() override { return socket_.get_executor(); }
  void close() override;
  void shutdownWrite() override;
  asio::ip::tcp::socket* plainSocket() override { return &socket_; }

  // Endpoints as the socket reports them; default endpoints once closed.
  asio::ip::tcp::endpoint localEndpoint() const;
  asio::ip::tcp::endpoint remoteEndpoint() const;

  // Runs once, when the connection is closed or destroyed, whichever comes first.
  void setOnClose(std::function<void()> hook) { onClose_ = std::move(hook); }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  void runOnClose();

  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint remote_;
  bool remoteKnown_ = false;
  std::function<void()> onClose_;
};

}  // namespace velmora::engine::dialer
