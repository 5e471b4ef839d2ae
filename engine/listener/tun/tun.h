// The TUN inbound: creates the virtual adapter from the `tun` settings, answers the DNS
// queries sent to the hijack addresses and hands every other connection and datagram to
// the tunnel as a Tun inbound.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.h"
#include "engine/config/config.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/inbound.h"
#include "engine/listener/tun/device.h"
#include "engine/listener/tun/stack.h"

namespace velmora::engine::tun {

// A DNS destination the engine answers itself.
struct HijackEntry {
  asio::ip::address address;  // unspecified: any address on the port
  std::uint16_t port = 0;
};

// Entries as the settings write them ("any:53", "tcp://any:53", "1.1.1.1:53").
Result<std::vector<HijackEntry>> parseDNSHijack(const std::vector<std::string>& entries);
// Whether a connection or datagram to `destination` is answered by the engine.
bool shouldHijack(const std::vector<HijackEntry>& entries, const asio::ip::address& address, std::uint16_t port);

// Serves DNS over one stream (two-byte length, message) until the client stops or fails.
asio::awaitable<void> serveDNSStream(ConnPtr conn);
// The answer to one query datagram; nothing for bytes that are no query.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> answerDNSDatagram(std::span<const std::uint8_t> query);

class Listener final : public Handler, public std::enable_shared_from_this<Listener> {
 public:
  // Creation with every step's error; `executor` runs the stack and the DNS answers.
  static Result<std::shared_ptr<Listener>> New(config::Tun settings, Tunnel& tunnel, asio::any_io_executor executor,
                                               inbound::Additions additions = {"DEFAULT-TUN", ""});
  ~Listener() override;

  const config::Tun& Config() const { return settings_; }
  const std::string& Description() const { return description_; }
  const std::string& Name() const { return name_; }
  // Re-reads the rule-set based routes and the default interface (equal settings
  // applied again, or the machine woke up).
  void Reload();
  void Close();

  void NewConnection(ConnPtr conn, const asio::ip::tcp::endpoint& source,
                     const asio::ip::tcp::endpoint& destination) override;
  void NewPacket(UdpPacketPtr packet, const asio::ip::udp::endpoint& source,
                 const asio::ip::udp::endpoint& destination) override;

 private:
  Listener(config::Tun settings, Tunnel& tunnel, asio::any_io_executor executor, inbound::Additions additions);
  // The configured routes and exclusions with the route-address sets added.
  Result<std::pair<std::vector<inbound::Prefix>, std::vector<inbound::Prefix>>> routesWithSets() const;
  void reloadRoutes();
  // Which set each route-address set's provider holds now (provider, version).
  std::vector<std::pair<const void*, std::uint64_t>> routeSetVersions() const;
  void followRouteSets(std::vector<std::pair<const void*, std::uint64_t>> seen);

  config::Tun settings_;
  Tunnel& tunnel_;
  asio::any_io_executor executor_;
  asio::any_io_executor strand_;
  inbound::Additions additions_;
  std::vector<HijackEntry> hijack_;
  std::vector<inbound::Prefix> routes_;
  std::vector<inbound::Prefix> excludes_;
  std::string name_;
  std::string description_;
  std::vector<std::string> dnsServers_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<Stack> stack_;
  std::unique_ptr<InterfaceMonitor> monitor_;
  std::atomic<bool> closed_{false};
  bool countsAutoDetect_ = false;
  bool blacklisted_ = false;
  std::mutex mu_;
};

}  // namespace velmora::engine::tun
