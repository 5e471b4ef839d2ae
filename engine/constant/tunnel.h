// What inbounds hand their traffic to: the tunnel routes each connection and each
// datagram by mode and rules.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "engine/constant/conn.h"
#include "engine/constant/metadata.h"

namespace velmora::engine {

// One datagram from an inbound client, with the way back to that client.
class UdpPacket {
 public:
  virtual ~UdpPacket() = default;
  virtual std::span<const std::uint8_t> Data() const = 0;
  // Sends `payload` back to the client as coming from `from`.
  virtual asio::awaitable<error_code> WriteBack(std::span<const std::uint8_t> payload, const PacketAddr& from) = 0;
  // The inbound's local address the datagram arrived on.
  virtual asio::ip::udp::endpoint LocalAddr() const = 0;
};

using UdpPacketPtr = std::unique_ptr<UdpPacket>;

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Takes the connection over; returns at once (the tunnel works on its own task).
  virtual void HandleTCPConn(ConnPtr conn, Metadata metadata) = 0;
  // Serves the connection on the caller's own task and returns when it ended, which
  // spares an inbound that has nothing else to do a task of its own. By default it is
  // handed over as by HandleTCPConn.
  virtual asio::awaitable<void> ServeTCPConn(ConnPtr conn, Metadata metadata) {
    HandleTCPConn(std::move(conn), std::move(metadata));
    co_return;
  }
  virtual void HandleUDPPacket(UdpPacketPtr packet, Metadata metadata) = 0;
};

}  // namespace velmora::engine
