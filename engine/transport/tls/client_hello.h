// The ClientHello the built-in client sends: the shape of the current desktop browser
// ("chrome"): GREASE, its cipher and extension sets, the shuffled extension order, the
// hybrid post-quantum key share when offered, ECH GREASE and ALPS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/transport/tls/crypto.h"

namespace velmora::engine::tls {

inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kGroupX25519MLKEM768 = 0x11ec;
inline constexpr std::uint16_t kGroupP256 = 0x0017;
inline constexpr std::uint16_t kGroupP384 = 0x0018;

struct KeyShareEntry {
  std::uint16_t group;
  Bytes key;
};

struct HelloParams {
  std::string serverName;  // omitted from the hello when empty or an IP address
  std::vector<std::string> alpn;
  std::vector<KeyShareEntry> keyShares;  // in the order they are offered
  std::array<std::uint8_t, 32> random{};
  std::array<std::uint8_t, 32> sessionId{};
  // Every random choice of the shape (GREASE values, extension order, ECH GREASE) comes
  // from this seed, so a second hello after a HelloRetryRequest keeps the first one's
  // shape. All zero: a fresh seed.
  std::array<std::uint8_t, 32> shapeSeed{};
  Bytes cookie;        // echoed from a HelloRetryRequest
  bool retry = false;  // the second hello: its key_share holds the one requested share
};

struct BuiltHello {
  Bytes message;  // the handshake message: type, 24-bit length, body
  static constexpr std::size_t kSessionIdOffset = 39;
};

BuiltHello buildChromeHello(const HelloParams& params);

// The browser's GREASE values: 0x0A0A, 0x1A1A ... 0xFAFA.
bool isGrease(std::uint16_t v);

}  // namespace velmora::engine::tls
