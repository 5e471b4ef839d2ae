// The virtual adapter as the operating system offers it: created with a name, addresses,
// MTU, DNS servers and routes; packets read and written whole; everything the engine
// added removed again on Close. Linux: /dev/net/tun and rtnetlink. Windows: the WinTUN
// driver and the IP Helper API.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.h"
#include "engine/listener/inbound.h"

namespace velmora::engine::tun {

// Segmentation and checksum offload: with it the system hands the adapter TCP segments of
// up to 64 KiB with their checksum left to finish, and takes such segments back, which
// spares the per-packet work at 1500 bytes. The layout is the virtio network header.
struct OffloadHeader {
  static constexpr std::uint8_t kNeedsChecksum = 1;
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;  // 0: a single packet
  std::uint16_t headerLength = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t checksumStart = 0;
  std::uint16_t checksumOffset = 0;
};
static_assert(sizeof(OffloadHeader) == 10);

// An inclusive range of user ids or ports.
struct IdRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const IdRange&) const = default;
};

// Which traffic the routes take besides its destination. Uid lists concern the machine's
// own processes, interface lists traffic that arrives from other interfaces (forwarded),
// port lists both. Excluded traffic keeps the system's usual routes.
struct RouteSelection {
  std::vector<std::string> includeInterfaces;
  std::vector<std::string> excludeInterfaces;
  std::vector<IdRange> includeUIDs;
  std::vector<IdRange> excludeUIDs;
  std::vector<IdRange> excludeSrcPorts;
  std::vector<IdRange> excludeDstPorts;
  bool empty() const {
    return includeInterfaces.empty() && excludeInterfaces.empty() && includeUIDs.empty() && excludeUIDs.empty() &&
           excludeSrcPorts.empty() && excludeDstPorts.empty();
  }
};

struct DeviceOptions {
  std::string name;        // a usable interface name (see freeInterfaceName)
  int fileDescriptor = 0;  // an adapter opened by someone else; 0: open our own
  std::uint32_t mtu = 9000;
  std::vector<inbound::Prefix> inet4;
  std::vector<inbound::Prefix> inet6;
  std::vector<std::string> dnsServers;  // announced to the system where it takes them
  bool autoRoute = false;
  // Nothing that the routes take may leave by another interface: not to the local
  // networks, nor in a family the adapter has no address of.
  bool strictRoute = false;
  // The routes into the adapter; empty with auto-route means the whole address space of
  // each family the adapter has an address of (on Linux, of both with strict routing).
  std::vector<inbound::Prefix> routes;
  std::vector<inbound::Prefix> excludes;  // kept off the adapter whatever `routes` says
  RouteSelection selection;
  // Linux: with a selection or strict routing, the routes go into this table, and policy
  // rules from this priority on choose the traffic that looks it up.
  std::uint32_t routeTable = 2022;
  std::uint32_t ruleIndex = 9000;
  // Segmentation offload, for stacks that hand TCP to the system (where it exists).
  bool offload = false;
  // Executors of further packet queues (where the system offers several per adapter):
  // the system spreads the flows over the queues, and each queue's waits complete on its
  // own executor, so that packet loops on different threads share the load. The first
  // queue waits on the executor given to Open.
  std::vector<asio::any_io_executor> extraQueues;
};

class Device {
 public:
  // Creates and configures the adapter; packets are waited for on `executor`.
  static Result<std::unique_ptr<Device>> Open(const DeviceOptions& options, asio::any_io_executor executor);
  virtual ~Device() = default;

  virtual const std::string& Name() const = 0;
  virtual int Index() const = 0;

  // How many packet queues the adapter has (at least one); each is read on its own.
  virtual std::size_t Queues() const { return 1; }
  // The executor the waits of `queue` complete on (none where there is a single queue).
  virtual asio::any_io_executor QueueExecutor(std::size_t) const { return {}; }
  // Calls `ready` once a packet can be read from `queue` (or with the error that ended
  // the adapter), on that queue's executor.
  virtual void WaitReadable(std::size_t queue, std::function<void(boost::system::error_code)> ready) = 0;
  // One packet of `queue` into `buffer`: its size, 0 when none waits, -1 when the adapter
  // failed. With offload its header goes to `header`.
  virtual long Read(std::size_t queue, std::span<std::uint8_t> buffer, OffloadHeader* header = nullptr) = 0;
  // Queues one packet for the system; safe from any thread. A full queue drops it.
  // `header` (offload only) describes a segment to finish; none means a whole packet.
  // A packet loop writes through the queue it reads, which keeps both directions of a
  // flow on that queue.
  virtual void Write(std::span<const std::uint8_t> packet, const OffloadHeader* header = nullptr,
                     std::size_t queue = 0) = 0;
  virtual bool Offloads() const { return false; }

  // Installs `routes` minus `excludes` in place of the routes now installed; empty
  // `routes`: the adapter's whole address space, as at creation.
  virtual Result<> SetRoutes(std::vector<inbound::Prefix> routes, std::vector<inbound::Prefix> excludes) = 0;
  // Stops waiting, removes the routes and the adapter. Idempotent.
  virtual void Close() = 0;
};

// Whether the system takes `name` as an interface name.
bool validInterfaceName(std::string_view name);
// A name no interface has yet, built from the platform's usual prefix.
std::string freeInterfaceName();

// The prefixes that cover `routes` except every address in `excludes`: what goes into
// the routing table so that no rule is needed to keep the exclusions off the adapter.
// Whole-space routes become two halves so that they win over a default route.
std::vector<inbound::Prefix> subtractPrefixes(const std::vector<inbound::Prefix>& routes,
                                              const std::vector<inbound::Prefix>& excludes);

// Watches the system's routes and interfaces: `changed` runs (on `executor`) after each
// change with the interface that now carries the default route, ignoring the adapter once
// Ignore has named it. Empty when there is none.
class InterfaceMonitor {
 public:
  static Result<std::unique_ptr<InterfaceMonitor>> Start(asio::any_io_executor executor,
                                                         std::function<void(std::string)> changed);
  virtual ~InterfaceMonitor() = default;
  virtual std::string DefaultInterface() const = 0;
  // The adapter's interface index, which never counts as the default interface.
  virtual void Ignore(int index) = 0;
  virtual void Close() = 0;
};

}  // namespace velmora::engine::tun
