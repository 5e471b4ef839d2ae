// The SOCKS5 UDP datagram header on any packet: a decoded payload is exactly what follows
// the header, and encoding the decoded address again gives back the same header length for addresses.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/listener/socks/socks.h"

using namespace velmora::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  auto decoded = socks::DecodeUDPPacket(packet);
  if (!decoded) return 0;
  // The header: RSV FRAG ATYP, the address (4 bytes, a length byte and the name, or 16
  // bytes), the port; the payload is everything after it.
  const std::size_t header = data[3] == 1 ? 10 : data[3] == 4 ? 22 : 7 + std::size_t{data[4]};
  const auto& payload = decoded->payload;
  if (payload.size() != size - header) std::abort();
  if (!payload.empty() && payload.data() != data + header) std::abort();
  if (data[3] == 3 && decoded->target.host.size() != data[4]) std::abort();
  // An address target (types 1 and 4) encodes back to a header of the same size; an
  // IPv4-mapped IPv6 address is answered in the IPv4 form.
  const bool mapped = decoded->target.ip.is_v6() && decoded->target.ip.to_v6().is_v4_mapped();
  if (data[3] != 3 && !mapped) {
    PacketAddr from;
    from.ip = decoded->target.ip;
    from.port = decoded->target.port;
    const auto again = socks::EncodeUDPPacket(from, payload);
    if (again.size() != size) std::abort();
  }
  return 0;
}
