#include "engine/listener/tun/packet.h"

#include <array>
#include <cstring>

namespace velmora::engine::tun {
namespace {

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

asio::ip::address v4At(const std::uint8_t* p) {
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), p, 4);
  return asio::ip::address_v4(b);
}
asio::ip::address v6At(const std::uint8_t* p) {
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, 16);
  return asio::ip::address_v6(b);
}

// The 16-bit words an address adds to a checksum.
std::uint32_t addressSum(const asio::ip::address& a) {
  if (a.is_v4()) return checksumAdd(a.to_v4().to_bytes());
  return checksumAdd(a.to_v6().to_bytes());
}

void writeAddress(std::uint8_t* p, const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(p, b.data(), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(p, b.data(), b.size());
  }
}

// RFC 1624: HC' = ~(~HC + ~m + m'), with the old and new words given as sums.
std::uint16_t adjustChecksum(std::uint16_t checksum, std::uint32_t oldSum, std::uint32_t newSum) {
  auto fold = [](std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
  };
  std::uint32_t acc = static_cast<std::uint16_t>(~checksum);
  acc += static_cast<std::uint16_t>(~fold(oldSum));
  acc += fold(newSum);
  return checksumFold(acc);
}

}  // namespace

std::uint32_t checksumAdd(std::span<const std::uint8_t> data, std::uint32_t sum) {
  std::size_t i = 0;
  std::uint64_t acc = sum;
  for (; i + 1 < data.size(); i += 2) acc += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < data.size()) acc += static_cast<std::uint32_t>(data[i] << 8);
  while (acc >> 32) acc = (acc & 0xffffffffu) + (acc >> 32);
  return static_cast<std::uint32_t>(acc);
}

std::uint16_t checksumFold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint32_t pseudoHeaderSum(const asio::ip::address& src, const asio::ip::address& dst, std::uint8_t protocol,
                              std::size_t length) {
  std::uint64_t sum = addressSum(src);
  sum += addressSum(dst);
  sum += protocol;
  sum += static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xffff);
  while (sum >> 32) sum = (sum & 0xffffffffu) + (sum >> 32);
  return static_cast<std::uint32_t>(sum);
}

std::optional<PacketView> parsePacket(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  PacketView v;
  const std::uint8_t* p = packet.data();
  v.version = p[0] >> 4;
  if (v.version == 4) {
    if (packet.size() < 20) return std::nullopt;
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    const std::size_t total = load16(p + 2);
    if (ihl < 20 || total < ihl || total > packet.size()) return std::nullopt;
    v.size = total;
    v.protocol = p[9];
    v.src = v4At(p + 12);
    v.dst = v4At(p + 16);
    const std::uint16_t frag = load16(p + 6);
    v.fragment = (frag & 0x3fff) != 0;
    v.transportOffset = ihl;
  } else if (v.version == 6) {
    if (packet.size() < 40) return std::nullopt;
    const std::size_t total = 40 + static_cast<std::size_t>(load16(p + 4));
    if (total > packet.size()) return std::nullopt;
    v.size = total;
    v.protocol = p[6];
    v.src = v6At(p + 8);
    v.dst = v6At(p + 24);
    v.transportOffset = 40;
    if (v.protocol == 44) {  // fragment header
      if (total < 48) return std::nullopt;
      v.protocol = p[40];
      v.fragment = true;
      v.transportOffset = 48;
    }
  } else {
    return std::nullopt;
  }
  if (v.fragment) return v;
  const std::uint8_t* t = p + v.transportOffset;
  const std::size_t left = v.size - v.transportOffset;
  if (v.protocol == kProtoTCP) {
    if (left < 20) return std::nullopt;
    const std::size_t dataOffset = static_cast<std::size_t>(t[12] >> 4) * 4;
    if (dataOffset < 20 || dataOffset > left) return std::nullopt;
    v.srcPort = load16(t);
    v.dstPort = load16(t + 2);
    v.tcpFlags = t[13];
    v.payloadOffset = v.transportOffset + dataOffset;
  } else if (v.protocol == kProtoUDP) {
    if (left < 8) return std::nullopt;
    const std::size_t length = load16(t + 4);
    if (length < 8 || length > left) return std::nullopt;
    v.srcPort = load16(t);
    v.dstPort = load16(t + 2);
    v.payloadOffset = v.transportOffset + 8;
    v.size = v.transportOffset + length;
  } else {
    v.payloadOffset = v.transportOffset;
  }
  return v;
}

bool buildUdpPacket(std::vector<std::uint8_t>& out, const asio::ip::address& src, std::uint16_t srcPort,
                    const asio::ip::address& dst, std::uint16_t dstPort, std::span<const std::uint8_t> payload) {
  if (src.is_v4() != dst.is_v4()) return false;
  const std::size_t ipHeader = src.is_v4() ? 20 : 40;
  const std::size_t udpLength = 8 + payload.size();
  if (udpLength > 0xffff || (src.is_v4() && ipHeader + udpLength > 0xffff)) return false;
  out.assign(ipHeader + udpLength, 0);
  std::uint8_t* p = out.data();
  if (src.is_v4()) {
    p[0] = 0x45;
    store16(p + 2, static_cast<std::uint16_t>(ipHeader + udpLength));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = kProtoUDP;
    writeAddress(p + 12, src);
    writeAddress(p + 16, dst);
    store16(p + 10, checksumFold(checksumAdd(std::span<const std::uint8_t>(p, 20))));
  } else {
    p[0] = 0x60;
    store16(p + 4, static_cast<std::uint16_t>(udpLength));
    p[6] = kProtoUDP;
    p[7] = 64;
    writeAddress(p + 8, src);
    writeAddress(p + 24, dst);
  }
  std::uint8_t* u = p + ipHeader;
  store16(u, srcPort);
  store16(u + 2, dstPort);
  store16(u + 4, static_cast<std::uint16_t>(udpLength));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  std::uint16_t sum = checksumFold(
      checksumAdd(std::span<const std::uint8_t>(u, udpLength), pseudoHeaderSum(src, dst, kProtoUDP, udpLength)));
  if (sum == 0) sum = 0xffff;  // zero means "no checksum" in UDP
  store16(u + 6, sum);
  return true;
}

bool makeEchoReply(std::span<std::uint8_t> packet, const PacketView& view) {
  if (view.fragment || view.size - view.transportOffset < 8) return false;
  std::uint8_t* p = packet.data();
  std::uint8_t* icmp = p + view.transportOffset;
  if (icmp[1] != 0) return false;
  std::uint8_t replyType;
  if (view.version == 4 && view.protocol == kProtoICMP && icmp[0] == 8) {
    writeAddress(p + 12, view.dst);
    writeAddress(p + 16, view.src);
    p[8] = 64;
    store16(p + 10, 0);
    store16(p + 10, checksumFold(checksumAdd(std::span<const std::uint8_t>(p, view.transportOffset))));
    replyType = 0;
  } else if (view.version == 6 && view.protocol == kProtoICMPv6 && icmp[0] == 128) {
    // The pseudo-header's sum does not change when the addresses swap places.
    writeAddress(p + 8, view.dst);
    writeAddress(p + 24, view.src);
    p[7] = 64;
    replyType = 129;
  } else {
    return false;
  }
  // Only the type changes: one word of the checksum.
  const std::uint16_t old = load16(icmp);
  icmp[0] = replyType;
  store16(icmp + 2, adjustChecksum(load16(icmp + 2), old, load16(icmp)));
  return true;
}

void rewriteTcp(std::span<std::uint8_t> packet, const PacketView& view, const asio::ip::address& src,
                std::uint16_t srcPort, const asio::ip::address& dst, std::uint16_t dstPort, bool partial) {
  std::uint8_t* p = packet.data();
  std::uint8_t* t = p + view.transportOffset;
  std::uint64_t oldAcc = static_cast<std::uint64_t>(addressSum(view.src)) + addressSum(view.dst);
  std::uint64_t newAcc = static_cast<std::uint64_t>(addressSum(src)) + addressSum(dst);
  if (!partial) {
    oldAcc += static_cast<std::uint64_t>(view.srcPort) + view.dstPort;
    newAcc += static_cast<std::uint64_t>(srcPort) + dstPort;
  }
  auto narrow = [](std::uint64_t s) {
    while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
    return static_cast<std::uint32_t>(s);
  };
  if (partial) {
    // The field is a plain one's complement sum: the same update on its complement.
    const std::uint16_t field = load16(t + 16);
    store16(t + 16, static_cast<std::uint16_t>(
                        ~adjustChecksum(static_cast<std::uint16_t>(~field), narrow(oldAcc), narrow(newAcc))));
  } else {
    store16(t + 16, adjustChecksum(load16(t + 16), narrow(oldAcc), narrow(newAcc)));
  }
  store16(t, srcPort);
  store16(t + 2, dstPort);
  if (view.version == 4) {
    writeAddress(p + 12, src);
    writeAddress(p + 16, dst);
    store16(p + 10, 0);
    store16(p + 10, checksumFold(checksumAdd(std::span<const std::uint8_t>(p, view.transportOffset))));
  } else {
    writeAddress(p + 8, src);
    writeAddress(p + 24, dst);
  }
}

void completeChecksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
  if (start + offset + 2 > packet.size()) return;
  store16(packet.data() + start + offset, checksumFold(checksumAdd(packet.subspan(start))));
}

}  // namespace velmora::engine::tun
