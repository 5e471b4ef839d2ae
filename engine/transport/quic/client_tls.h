// QUIC on ngtcp2 with GnuTLS as the engine's clients set it up (the crypto callbacks also
// serve the test servers).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "common/error.h"

namespace velmora::engine::quic {

// Owns a GnuTLS certificate credential.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  // An empty credential (no trust, no certificate).
  static Result<std::shared_ptr<Credentials>> allocate();
};

// The engine's extra trusted certificates live in an OpenSSL store; QUIC runs on GnuTLS,
// so they are copied over into `cred`.
Result<void> addEngineTrust(gnutls_certificate_credentials_t cred);

// ngtcp2's crypto callbacks that clients and servers both use, and random bytes.
void setCryptoCallbacks(ngtcp2_callbacks& cb);

// The packet protection keys of one direction at one encryption level.
struct PacketKeys {
  std::array<std::uint8_t, 64> key{}, iv{}, hp{};
};

// What a GnuTLS secret callback does for QUIC, as the library's own does: derives and
// installs the keys of `tlsLevel` from the secrets handed over. For the 1-RTT level the
// keys of a direction are also copied to `appRx` / `appTx` where given; `appLevel` tells
// that it was that level. 0, or -1 on failure (the callback's contract).
int installPacketKeys(ngtcp2_conn* conn, gnutls_record_encryption_level_t tlsLevel, const void* rxSecret,
                      const void* txSecret, std::size_t length, PacketKeys* appRx, PacketKeys* appTx, bool& appLevel);

// ngtcp2's client crypto callbacks, random bytes and new connection ids; the caller adds
// its stream and connection events.
void setClientCallbacks(ngtcp2_callbacks& cb);

// What a client connection starts from: fresh ids (18-byte destination, 16-byte source)
// and ngtcp2's default settings (starting now) and transport parameters, for the caller
// to adjust.
// The length of every connection id a client issues (its first one and those it hands out
// later), so that short headers from the server can be parsed without ngtcp2.
constexpr std::size_t kClientCidLength = 16;
struct ClientStart {
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
};
ClientStart clientStart();

// A client TLS session for QUIC: TLS 1.3 only, the QUIC transport hooks, `ref` as the
// session's pointer (for ngtcp2's callbacks) and `cred` as its certificates.
Result<void> initClientSession(gnutls_session_t& tls, ngtcp2_crypto_conn_ref* ref,
                               gnutls_certificate_credentials_t cred);

}  // namespace velmora::engine::quic
