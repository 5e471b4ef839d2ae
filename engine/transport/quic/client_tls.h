// QUIC on ngtcp2 with GnuTLS as the engine's clients set it up (the crypto callbacks also
// serve the test servers).
#pragma once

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

// ngtcp2's client crypto callbacks, random bytes and new connection ids; the caller adds
// its stream and connection events.
void setClientCallbacks(ngtcp2_callbacks& cb);

// What a client connection starts from: fresh ids (18-byte destination, 16-byte source)
// and ngtcp2's default settings (starting now) and transport parameters, for the caller
// to adjust.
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
