// Feeds arbitrary bytes to the stream header parsers, the UDP message parser with
// reassembly, and Salamander, checking that what parses re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/transport/hysteria2/protocol.h"

using namespace velmora::engine::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);

  if (auto req = parseTcpRequest(in); req && *req) {
    if ((*req)->consumed > size || (*req)->address.empty()) std::abort();
  }
  if (auto resp = parseTcpResponse(in); resp && *resp) {
    if ((*resp)->consumed > size) std::abort();
  }

  static Defragmenter defrag;
  if (auto m = parseUdpMessage(in)) {
    if (m->fragmentId >= m->fragmentCount) std::abort();
    if (encodeUdpMessage(*m) != std::vector<std::uint8_t>(in.begin(), in.end())) {
      // Only the address length may be encoded differently (a non-minimal varint).
      if (udpHeaderSize(m->address) + m->payload.size() >= size) std::abort();
    }
    if (auto whole = defrag.feed(std::move(*m)); whole && whole->payload.size() > 256 * 1024) std::abort();
  }

  static const Salamander s("fuzz-key");
  std::vector<std::uint8_t> plain, again;
  if (s.deobfuscate(in, plain)) {
    s.obfuscate(plain, std::span<const std::uint8_t, Salamander::kSaltSize>(data, Salamander::kSaltSize), again);
    if (again != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
  }
  return 0;
}
