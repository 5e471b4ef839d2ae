// The two paths a DNS-over-QUIC or HTTP/3 connection's packets take: a UDP socket of its
// own, or datagrams of a packet connection through the tunnel's proxy.
#pragma once

#include <deque>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "engine/common/asio.h"
#include "engine/constant/conn.h"

namespace velmora::engine::dns::detail {

// Where the QUIC packets go.
class Datagrams {
 public:
  virtual ~Datagrams() = default;
  // Queues one packet; losses are left to QUIC.
  virtual void send(std::span<const std::uint8_t> packet) = 0;
  // The next packet from the server; an error once the path is gone.
  virtual asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) = 0;
  virtual void close() = 0;
};

// On a connected UDP socket.
class SocketDatagrams final : public Datagrams {
 public:
  explicit SocketDatagrams(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  void send(std::span<const std::uint8_t> packet) override;
  asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override;
  void close() override;

 private:
  asio::ip::udp::socket socket_;
};

// Through a proxy: writes are awaited one after another by a sender task on `strand`.
class ProxiedDatagrams final : public Datagrams, public std::enable_shared_from_this<ProxiedDatagrams> {
 public:
  ProxiedDatagrams(PacketConnPtr conn, PacketAddr to, asio::strand<asio::any_io_executor> strand)
      : conn_(std::move(conn)), to_(std::move(to)), strand_(std::move(strand)) {}
  void send(std::span<const std::uint8_t> packet) override;
  asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override;
  void close() override;

 private:
  static asio::awaitable<void> sender(std::shared_ptr<ProxiedDatagrams> self);

  PacketConnPtr conn_;
  PacketAddr to_;
  asio::strand<asio::any_io_executor> strand_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool sending_ = false;
  bool closed_ = false;
};

}  // namespace velmora::engine::dns::detail
