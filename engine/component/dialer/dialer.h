// The engine's dialer: every outbound reaches its server (and DIRECT its destination)
// through DialContext and ListenPacket. Names are resolved with the resolver the options
// carry (else the engine's default one); several addresses are raced as the dual-stack
// rules below describe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/component/dialer/sockopt.h"
#include "engine/component/dialer/tcp_conn.h"
#include "engine/component/dialer/udp_conn.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/conn.h"

namespace velmora::engine::dialer {

// The dial options of one outbound, in the order the outbound collects them.
struct Options {
  std::string interfaceName;      // empty: the process-wide default interface
  std::uint32_t routingMark = 0;  // 0: the process-wide default mark
  resolver::DNSPrefer prefer = resolver::DNSPrefer::DualStack;
  bool tfo = false;
  bool mptcp = false;
  resolver::ResolverPtr resolver;     // null: the engine's default resolver
  std::optional<bool> tcpConcurrent;  // unset: the process-wide `tcp-concurrent` setting
};

// Process-wide settings from the configuration's general section.
void SetTcpConcurrent(bool enabled);
bool TcpConcurrent();
void SetDefaultInterface(std::string interfaceName);
// The interface that carries the default route, as a TUN adapter with
// auto-detect-interface follows it; used where no interface is set explicitly, so that
// the engine's own sockets never enter the adapter. Empty: none.
void SetAutoDetectedInterface(std::string interfaceName);
// The explicit default interface, else the detected one.
std::string DefaultInterface();
// Binds a socket the engine opens outside the dialer (QUIC, DNS, downloads) to
// DefaultInterface(); nothing to do when there is none.
Result<> BindToDefaultInterface(NativeSocket socket, bool ipv6);
void SetDefaultRoutingMark(std::uint32_t mark);
std::uint32_t DefaultRoutingMark();

// A success of a non-preferred family is taken at the next tick of this period, unless
// the preferred family connects first.
inline constexpr std::chrono::milliseconds kFallbackTick{300};

// network: "tcp", "tcp4" or "tcp6"; address: "host:port" (IPv6 hosts in brackets).
// Runs on the calling coroutine's executor; cancellation reaches every attempt.
asio::awaitable<Result<std::unique_ptr<TcpConn>>> DialTCP(std::string network, std::string address, Options options);
// The same with the host (a name or an address literal, no brackets) and port apart.
asio::awaitable<Result<std::unique_ptr<TcpConn>>> DialTCP(std::string network, std::string host, std::uint16_t port,
                                                          Options options);
// As DialTCP, as a Conn. "udp" networks are refused here (use ListenPacket).
asio::awaitable<Result<ConnPtr>> DialContext(std::string network, std::string address, Options options);

// An unconnected UDP socket for datagrams to `destination`'s family: network "udp",
// "udp4" or "udp6"; address: the local address to bind ("" or ":0" for any). With
// "udp" the socket is dual-stack where the host has IPv6.
asio::awaitable<Result<std::unique_ptr<UdpPacketConn>>> ListenPacket(std::string network, std::string address,
                                                                     asio::ip::address destination, Options options);

// "host:port" into its parts; the host keeps no brackets. Fails on a missing or bad port.
Result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view address);

}  // namespace velmora::engine::dialer
