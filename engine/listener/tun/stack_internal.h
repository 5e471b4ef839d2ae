// The pieces the stack is assembled from; internal to the TUN listener.
#pragma once

#include <memory>
#include <span>

#include "engine/listener/tun/packet.h"
#include "engine/listener/tun/stack.h"

namespace velmora::engine::tun {

// One way of terminating TCP or carrying UDP for the packet loops. Input comes from the
// loop of the adapter queue `queue`; a path that keeps state across packets and serves
// more than one queue guards it (the lwIP path only ever serves the first queue, on the
// stack's strand). Tick and Shutdown run on the stack's strand.
class Path {
 public:
  virtual ~Path() = default;
  // The packet may be changed in place (it is the loop's buffer).
  virtual void Input(std::span<std::uint8_t> packet, const PacketView& view, const OffloadHeader& header,
                     std::size_t queue) = 0;
  // Periodic work (timers, idle sessions), about every 250 ms.
  virtual void Tick() {}
  // Ends everything; no more input follows.
  virtual void Shutdown() = 0;
};

// lwIP is one instance per process: a second user-space stack is refused while one runs.
// `tcp` and `udp` say which protocols it terminates.
Result<std::shared_ptr<Path>> newLwipPath(asio::any_io_executor strand, std::shared_ptr<Device> device,
                                          Handler& handler, std::uint32_t mtu, bool tcp, bool udp);
// UDP read straight from the packets.
std::shared_ptr<Path> newPacketUdpPath(std::shared_ptr<Device> device, Handler& handler);
// TCP terminated by the system's own stack through a local listener.
Result<std::shared_ptr<Path>> newKernelTcpPath(asio::any_io_executor strand, std::shared_ptr<Device> device,
                                               Handler& handler, const StackOptions& options);

}  // namespace velmora::engine::tun
