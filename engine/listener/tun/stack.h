// Turns the adapter's packets back into TCP connections and UDP datagrams. Two ways to
// terminate TCP: the user-space stack (lwIP, inside the engine) or the system's own TCP
// (each connection's addresses rewritten between the adapter and a local listener). Two
// ways to carry UDP: read straight from the packets by the engine's packet loop, or
// through lwIP. The stack keyword picks the pair:
//   lwip:      TCP and UDP through lwIP
//   userspace: TCP through lwIP, UDP by the packet loop
//   system:    TCP by the system, UDP by the packet loop
//   mixed:     TCP by the system, UDP through lwIP
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.h"
#include "engine/config/raw_config.h"
#include "engine/constant/conn.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/inbound.h"
#include "engine/listener/tun/device.h"

namespace velmora::engine::tun {

// What the stack delivers. Called on the stack's strand; must not block.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void NewConnection(ConnPtr conn, const asio::ip::tcp::endpoint& source,
                             const asio::ip::tcp::endpoint& destination) = 0;
  virtual void NewPacket(UdpPacketPtr packet, const asio::ip::udp::endpoint& source,
                         const asio::ip::udp::endpoint& destination) = 0;
};

struct StackOptions {
  config::TUNStack kind = config::TUNStack::LwIP;
  std::uint32_t mtu = 9000;
  std::vector<inbound::Prefix> inet4;
  std::vector<inbound::Prefix> inet6;
  std::chrono::seconds udpTimeout{300};
  std::chrono::seconds icmpTimeout{10};
};

class Stack {
 public:
  // Starts reading `device` on `strand` (the executor the device was opened on).
  // `handler` must outlive the stack.
  static Result<std::shared_ptr<Stack>> Start(const StackOptions& options, std::shared_ptr<Device> device,
                                              Handler& handler, asio::any_io_executor strand);
  virtual ~Stack() = default;
  // Stops reading and ends every connection the stack terminates itself. Not on the strand.
  virtual void Close() = 0;
};

// Which TCP and UDP paths a stack keyword selects.
struct StackPaths {
  bool kernelTcp = false;
  bool lwipUdp = false;
};
StackPaths pathsOf(config::TUNStack kind);

// The executors of the adapter's further queues for a stack of `kind` whose first queue
// runs on `first`: other connection threads where the system's TCP does the work (one
// packet loop each); none where lwIP terminates TCP, which runs on one thread.
std::vector<asio::any_io_executor> extraQueueExecutors(config::TUNStack kind, const asio::any_io_executor& first);

}  // namespace velmora::engine::tun
