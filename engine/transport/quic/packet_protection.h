// Packet protection for our QUIC clients: 1-RTT keys with AES-GCM go to AesGcm where the
// processor runs it; the Initial and Handshake keys, other ciphers and other processors
// stay with ngtcp2's GnuTLS glue. The two parts work together: the callbacks tell the
// contexts apart, so a client sets both.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

namespace velmora::engine::quic {

// encrypt, decrypt, update_key and delete_crypto_aead_ctx.
void setPacketProtectionCallbacks(ngtcp2_callbacks& cb);

// The session's secret function (after ngtcp2_crypto_gnutls_configure_client_session,
// whose own one it replaces): it installs the keys of every level.
void setPacketSecretFunction(gnutls_session_t session);

}  // namespace velmora::engine::quic
