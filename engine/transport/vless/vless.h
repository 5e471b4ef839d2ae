// VLESS: the request header that opens a stream through the node, the response header
// that answers it, and the stream and packet connections built on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include <boost/asio/awaitable.hpp>

#include "engine/constant/conn.h"

namespace velmora::engine::vless {

using Uuid = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";
inline constexpr std::uint8_t kVersion = 0;
// The reserved destination of the packet-addr UDP encoding.
inline constexpr std::string_view kPacketAddrHost = "sp.packet-addr.v2fly.arpa";
inline constexpr std::uint16_t kPacketAddrPort = 443;

enum class Command : std::uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

// A textual UUID, or nullopt.
std::optional<Uuid> parseUuid(std::string_view text);
// A textual UUID as it is; any other text becomes the name-based (version 5) UUID of that
// text under the nil namespace.
Uuid userId(std::string_view text);
std::string uuidText(const Uuid& id);

// Address as VLESS and Mux frames carry it: type (1 IPv4, 2 domain, 3 IPv6) and bytes.
// A PacketAddr with an IP uses the IP; otherwise the host, which may be an IP text.
Result<> appendAddress(std::vector<std::uint8_t>& out, const PacketAddr& addr);
// Port then address, the order of the request and of Mux frames.
Result<> appendPortAddress(std::vector<std::uint8_t>& out, const PacketAddr& addr);

// Parses [type][address] at the front of `in`; returns the bytes used, 0 when `in` is short.
Result<std::size_t> parseAddress(std::span<const std::uint8_t> in, PacketAddr& out);

// The whole request header. `dst` is ignored for the Mux command, which carries no address.
Result<std::vector<std::uint8_t>> encodeRequest(const Uuid& id, std::string_view flow, Command cmd,
                                                const PacketAddr& dst);

// Checks a response header at the front of `in`. Returns its total length once known
// (2 + addons length) or nullopt while fewer than 2 bytes are present.
Result<std::optional<std::size_t>> parseResponseHeader(std::span<const std::uint8_t> in);

struct Request {
  Uuid id{};
  std::string flow;
  Command command = Command::Tcp;
  PacketAddr destination;
};

// A stream through the node over `inner`. The request header goes out with the first
// write; a read that comes first waits briefly for it and then sends the header alone, so
// protocols where the server speaks first work too. The response header is checked and
// removed from the front of the reverse direction.
Result<ConnPtr> makeConn(ConnPtr inner, const Request& request);

// UDP over XUDP: one stream, Mux frames of session 0, an address with every datagram.
Result<PacketConnPtr> makeXudpPacketConn(ConnPtr inner, const Uuid& id, std::string_view flow);
// UDP over the packet-addr encoding: length-framed datagrams that carry an IP and port.
Result<PacketConnPtr> makePacketAddrPacketConn(ConnPtr inner, const Uuid& id, std::string_view flow);

// Resolves a host name for encodings that carry only addresses.
using HostResolver = std::function<asio::awaitable<Result<asio::ip::address>>(std::string host)>;

// The same over an already opened VLESS stream (so Vision can sit between the two).
PacketConnPtr xudpOverStream(ConnPtr vlessStream);
// packet-addr datagrams carry no names: ResolveUDP fills DstIP through `resolve`.
PacketConnPtr packetAddrOverStream(ConnPtr vlessStream, HostResolver resolve = {});

// Mux frame metadata as the XUDP reader sees it.
struct MuxFrame {
  std::uint16_t session = 0;
  std::uint8_t status = 0;
  std::uint8_t option = 0;
  std::uint8_t network = 0;
  bool hasAddress = false;
  PacketAddr address;
};
inline constexpr std::uint8_t kMuxNew = 1, kMuxKeep = 2, kMuxEnd = 3, kMuxKeepAlive = 4;
inline constexpr std::uint8_t kMuxOptData = 1, kMuxOptError = 2;
Result<MuxFrame> parseMuxMetadata(std::span<const std::uint8_t> meta);

// One packet-addr datagram body: [family][ip][port][payload]. Returns the payload offset.
Result<std::size_t> parsePacketAddr(std::span<const std::uint8_t> in, PacketAddr& from);

}  // namespace velmora::engine::vless
