// The SOCKS5 UDP datagram header on any packet: a decoded payload lies inside the packet,
// and encoding the decoded address again gives back the same header length for addresses.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/listener/socks/socks.h"

using namespace velmora::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  auto decoded = socks::DecodeUDPPacket(packet);
  if (!decoded) return 0;
  const auto& payload = decoded->payload;
  if (!payload.empty() && (payload.data() < data || payload.data() + payload.size() > data + size)) std::abort();
  if (!payload.empty() && payload.data() + payload.size() != data + size) std::abort();
  if (size < 10) std::abort();  // the shortest header: 3 + 1 + 4 + 2
  if (!decoded->target.host.empty() && decoded->target.host.size() > 255) std::abort();
  // An address target encodes back to a header of the same size.
  if (decoded->target.host.empty()) {
    PacketAddr from;
    from.ip = decoded->target.ip;
    from.port = decoded->target.port;
    const auto again = socks::EncodeUDPPacket(from, payload);
    if (again.size() != size) std::abort();
  }
  return 0;
}
