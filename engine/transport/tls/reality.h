// REALITY: a TLS 1.3 hello for somebody else's site that carries, in its session id, an
// authentication token only the node can open; the node answers with a temporary
// certificate bound to that token instead of forwarding us to the site.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/constant/conn.h"
#include "engine/transport/tls/crypto.h"
#include "engine/transport/tls/tls13_client.h"

namespace velmora::engine::tls {

// The client version the token announces; nodes refuse versions below their floor.
inline constexpr std::array<std::uint8_t, 3> kRealityClientVersion = {26, 9, 9};

struct RealityConfig {
  std::array<std::uint8_t, 32> publicKey{};
  std::array<std::uint8_t, 8> shortId{};
  bool x25519MLKEM768 = false;
};

// The sealed session id for a hello (session id zeroed), with the AuthKey it used.
struct RealityToken {
  Bytes sessionId;
  Bytes authKey;
};
Result<RealityToken> sealRealityToken(ByteView hello, ByteView random, ByteView x25519Private,
                                      const std::array<std::uint8_t, 32>& serverPublic,
                                      const std::array<std::uint8_t, 8>& shortId, std::uint32_t unixTime,
                                      std::array<std::uint8_t, 3> version = kRealityClientVersion);

// The Ed25519 key of the node's temporary certificate for this AuthKey (the DER of a
// certificate whose signature field holds HMAC-SHA512(AuthKey, key)); nothing for any
// other certificate.
std::optional<std::array<std::uint8_t, 32>> realityCertificateKey(ByteView leafDer, ByteView authKey);

asio::awaitable<Result<std::unique_ptr<RecordConn>>> realityHandshake(ConnPtr inner, ClientOptions options,
                                                                      RealityConfig config);

}  // namespace velmora::engine::tls
