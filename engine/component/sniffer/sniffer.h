// Recovers the host name of a connection that reached the engine by a literal address
// (apps with their own DNS, browsers' DNS over HTTPS): the server name of a TLS
// ClientHello, the Host of an HTTP request, the server name inside a QUIC Initial packet.
// The `sniffer` section says which protocols, ports and names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "engine/listener/inbound.h"

namespace velmora::engine::sniffer {

// The name in a ClientHello at the start of `bytes` (one or more TLS records).
std::optional<std::string> sniffTLS(std::span<const std::uint8_t> bytes);
// The Host of an HTTP/1 request head at the start of `bytes`, without its port.
std::optional<std::string> sniffHTTP(std::span<const std::uint8_t> bytes);
// The name in the ClientHello carried by a QUIC version 1 Initial packet.
std::optional<std::string> sniffQUIC(std::span<const std::uint8_t> datagram);

enum class Protocol : std::uint8_t { TLS, HTTP, QUIC };

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

struct ProtocolRule {
  Protocol protocol = Protocol::TLS;
  std::vector<PortRange> ports;
  bool overrideDestination = false;
};

class Dispatcher {
 public:
  // The `sniffer` section; null (or enable off) gives nothing.
  static Result<std::shared_ptr<const Dispatcher>> Parse(const YAML::Node& section);

  // Which stream protocols to try for a connection to `port` (TLS and HTTP).
  bool WantsStream(std::uint16_t port) const;
  bool WantsQUIC(std::uint16_t port) const;
  // The sniffed name and whether it replaces the destination, after the skip and force
  // lists; nothing when no protocol recognised the bytes.
  struct Found {
    std::string host;
    bool overrideDestination = false;
  };
  std::optional<Found> Stream(std::span<const std::uint8_t> first, std::uint16_t port) const;
  std::optional<Found> Datagram(std::span<const std::uint8_t> datagram, std::uint16_t port) const;
  bool SkipsSource(const asio::ip::address& ip) const { return inbound::anyContains(skipSrc_, ip); }
  bool SkipsDestination(const asio::ip::address& ip) const { return inbound::anyContains(skipDst_, ip); }
  // Whether connections whose name is already known (fake addresses) are sniffed too.
  bool ForceDnsMapping() const { return forceDnsMapping_; }
  bool ParsePureIp() const { return parsePureIp_; }

 private:
  const ProtocolRule* ruleFor(Protocol protocol, std::uint16_t port) const;
  bool skipsName(const std::string& host) const;

  std::vector<ProtocolRule> rules_;
  std::vector<std::string> skipDomain_;
  std::vector<std::string> forceDomain_;
  std::vector<inbound::Prefix> skipSrc_;
  std::vector<inbound::Prefix> skipDst_;
  bool forceDnsMapping_ = true;
  bool parsePureIp_ = true;
};

// The dispatcher of the applied configuration (null when sniffing is off).
void SetCurrent(std::shared_ptr<const Dispatcher> dispatcher);
std::shared_ptr<const Dispatcher> Current();

}  // namespace velmora::engine::sniffer
