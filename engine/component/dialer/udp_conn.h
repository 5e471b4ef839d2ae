// A UDP socket as the engine's PacketConn: datagrams to any address of the socket's
// family (IPv4 destinations over a dual-stack IPv6 socket go as mapped addresses).
#pragma once

#include <functional>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "engine/component/resolver/resolver.h"
#include "engine/constant/conn.h"

namespace velmora::engine::dialer {

class UdpPacketConn : public PacketConn {
 public:
  // `resolver` and `prefer` serve ResolveUDP for destinations given by name.
  UdpPacketConn(asio::ip::udp::socket socket, resolver::ResolverPtr resolver, resolver::DNSPrefer prefer)
      : socket_(std::move(socket)), resolver_(std::move(resolver)), prefer_(prefer) {}
  ~UdpPacketConn() override;
  UdpPacketConn(const UdpPacketConn&) = delete;
  UdpPacketConn& operator=(const UdpPacketConn&) = delete;

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  void close() override;

  asio::awaitable<ReadPacketResult> readPacket(std::span<std::uint8_t> buffer) override;
  // A destination without an address fails with destination_address_required.
  asio::awaitable<error_code> writePacket(std::span<const std::uint8_t> payload, const PacketAddr& to) override;
  // Resolves a named destination without an address; host_not_found when that fails.
  asio::awaitable<error_code> ResolveUDP(Metadata& metadata) override;

  asio::ip::udp::endpoint localEndpoint() const;
  asio::ip::udp::socket& socket() { return socket_; }

  // Runs once, when the socket is closed or destroyed, whichever comes first.
  void setOnClose(std::function<void()> hook) { onClose_ = std::move(hook); }

 private:
  void runOnClose();

  asio::ip::udp::socket socket_;
  resolver::ResolverPtr resolver_;
  resolver::DNSPrefer prefer_;
  std::function<void()> onClose_;
};

}  // namespace velmora::engine::dialer
