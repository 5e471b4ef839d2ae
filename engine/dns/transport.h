// Upstream DNS transports: plain UDP (falling back to TCP on truncation), TCP, DNS over
// TLS, DNS over HTTPS (HTTP/2 when the server offers it, else HTTP/1.1; HTTP/3 first for
// servers with prefer-h3), DNS over QUIC,
// servers found through an interface's DHCP lease, the system resolver and fixed-rcode
// servers. TCP, TLS, HTTPS and QUIC servers keep their connections for later queries
// and close them when idle. A server may be reached through a named proxy or through
// the rules ("RULES"), via the tunnel. An exchange has no time limit of its own; callers
// bound it (see withTimeout), and a cancelled exchange gives up its place on a shared
// connection.
#pragma once

#include <chrono>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "common/error.h"
#include "engine/common/asio.h"
#include "engine/component/resolver/resolver.h"
#include "engine/dns/message.h"

namespace velmora::engine::config {
struct NameServer;
}
namespace velmora::engine::tunnel {
class Tunnel;
}

namespace velmora::engine::dns {

class Client {
 public:
  virtual ~Client() = default;
  // The answer carries the query's id.
  virtual asio::awaitable<Result<Message>> Exchange(const Message& query) = 0;
  // "udp://1.2.3.4:53" style text for logs.
  virtual std::string Address() const = 0;
  // Servers that answer every query with one rcode and no traffic.
  virtual std::optional<std::uint8_t> FixedRcode() const { return std::nullopt; }
  // Closes kept connections; the next query dials anew.
  virtual void ResetConnection() {}
};

using ClientPtr = std::shared_ptr<Client>;

inline constexpr std::chrono::seconds kIdleConnectionTimeout{30};
// How long the servers found in an interface's DHCP lease are used before looking again.
inline constexpr std::chrono::seconds kDhcpRefresh{60};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

struct TransportOptions {
  // A kept connection without queries for this long is closed.
  std::chrono::steady_clock::duration idleTimeout = kIdleConnectionTimeout;
  // The servers of an interface's DHCP lease ("dhcp://<interface>"); unset: the platform's
  // InterfaceDhcpDnsServers on port 53. Tests point it at their own lease files and ports.
  std::function<Result<std::vector<HostPort>>(const std::string& ifname)> dhcpServers;
  // The system's name servers ("system"); unset: the platform's SystemDnsServers on port 53.
  std::function<Result<std::vector<HostPort>>()> systemServers;
};

// The client for a configured server. Server host names are looked up with
// `hostResolver` (the default resolver), or the system resolver when it is null.
Result<ClientPtr> MakeClient(const config::NameServer& server, resolver::ResolverPtr hostResolver,
                             const TransportOptions& options = {});

// The tunnel that carries servers which name a proxy or "RULES"; set by whoever runs the
// tunnel before the DNS step of an apply, null when it goes away. Without one such
// servers fail their queries with an error.
void SetTunnel(tunnel::Tunnel* tunnel);
// Unsets `tunnel` when it is the one set (its owner goes away).
void ClearTunnel(tunnel::Tunnel* tunnel);

// Network-level pieces, for tests and the DoH client.
Result<HostPort> splitHostPort(std::string_view text, std::uint16_t defaultPort);

using engine::withTimeout;

}  // namespace velmora::engine::dns
