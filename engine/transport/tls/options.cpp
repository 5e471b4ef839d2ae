/*
 * Turns a certificate pin written in hex into the raw bytes a handshake compares with the
 * certificate's digest.
 */
#include "engine/transport/tls/options.h"

#include <cctype>

namespace velmora::engine::tls {

Result<std::vector<std::uint8_t>> parseFingerprint(std::string_view text) {
  std::vector<std::uint8_t> out;
  // High digit waiting for its partner, or -1 between bytes.
  int nibble = -1;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return failf("invalid certificate fingerprint: {}", text);
    if (nibble < 0) {
      nibble = v;
    } else {
      // "A" then "b" gives 10 << 4 | 11 = 171.
      out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  // A digit left over means an odd count; text without digits passes as no pin.
  if (nibble >= 0 || (!out.empty() && out.size() != 32)) {
    return failf("invalid certificate fingerprint: {} (want the SHA-256 of the certificate in hex)", text);
  }
  return out;
}

}  // namespace velmora::engine::tls
