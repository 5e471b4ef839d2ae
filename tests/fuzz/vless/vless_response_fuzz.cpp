// The VLESS parsers of bytes from the node: the response header, Mux/XUDP frame
// metadata and packet-addr datagrams. Any input must end in a value or an error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/transport/vless/vless.h"

using namespace velmora::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto r = vless::parseResponseHeader(in); r && *r && **r < 2) __builtin_trap();
  if (auto f = vless::parseMuxMetadata(in); f && f->hasAddress && f->address.host.size() > 255) __builtin_trap();
  PacketAddr from;
  if (auto off = vless::parsePacketAddr(in, from); off && *off > size) __builtin_trap();
  if (auto used = vless::parseAddress(in, from); used && *used > size) __builtin_trap();
  return 0;
}
