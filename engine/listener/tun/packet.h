// IPv4 and IPv6 packets as the adapter carries them (no link header): reading the
// addresses and ports of a packet, building UDP and ICMP answers, and rewriting the
// addresses of a TCP segment in place with the checksums kept right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace velmora::engine::tun {

namespace asio = boost::asio;

inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;
inline constexpr std::uint8_t kProtoICMPv6 = 58;

struct PacketView {
  int version = 0;  // 4 or 6
  std::uint8_t protocol = 0;
  asio::ip::address src;
  asio::ip::address dst;
  std::uint16_t srcPort = 0;  // TCP and UDP
  std::uint16_t dstPort = 0;
  std::size_t transportOffset = 0;  // where the TCP/UDP/ICMP header starts
  std::size_t payloadOffset = 0;    // UDP: the datagram's payload
  std::size_t size = 0;             // the IP packet's length (the buffer may be longer)
  bool fragment = false;            // not the first fragment, or more fragments follow
  std::uint8_t tcpFlags = 0;
};

// Reads the headers; nothing for a truncated or malformed packet. IPv6 extension headers
// other than a fragment header are not walked (the packet then reports their type).
std::optional<PacketView> parsePacket(std::span<const std::uint8_t> packet);

// The Internet checksum over `data` on top of a running sum.
std::uint32_t checksumAdd(std::span<const std::uint8_t> data, std::uint32_t sum = 0);
std::uint16_t checksumFold(std::uint32_t sum);
// The TCP/UDP pseudo-header sum of an address pair, protocol and length.
std::uint32_t pseudoHeaderSum(const asio::ip::address& src, const asio::ip::address& dst, std::uint8_t protocol,
                              std::size_t length);

// A complete IP packet carrying one UDP datagram; false when the families differ.
bool buildUdpPacket(std::vector<std::uint8_t>& out, const asio::ip::address& src, std::uint16_t srcPort,
                    const asio::ip::address& dst, std::uint16_t dstPort, std::span<const std::uint8_t> payload);

// Turns an ICMP or ICMPv6 echo request into its reply in place; false for anything else.
bool makeEchoReply(std::span<std::uint8_t> packet, const PacketView& view);

// Rewrites the source and destination of a TCP segment in place and corrects the IP and
// TCP checksums incrementally. The new addresses must have the packet's family.
// With `partial` the TCP checksum field holds only the pseudo-header sum that the system
// finishes later (an offloaded segment), and only the addresses change it.
void rewriteTcp(std::span<std::uint8_t> packet, const PacketView& view, const asio::ip::address& src,
                std::uint16_t srcPort, const asio::ip::address& dst, std::uint16_t dstPort, bool partial = false);

// Finishes a checksum the system left to finish: the sum from `start` to the end, with
// the partial sum in place at `start + offset`.
void completeChecksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset);

}  // namespace velmora::engine::tun
