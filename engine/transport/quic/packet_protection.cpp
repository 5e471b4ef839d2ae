/*
 * Gives 1-RTT AES-GCM packet keys to AesGcm and leaves the rest to ngtcp2's GnuTLS functions. Keys
 * come in by two ways: onSecrets as the handshake yields secrets, and onUpdateKey when ngtcp2
 * moves on to new 1-RTT keys. Both store a tagged AesGcm pointer in the AEAD context, and
 * encrypting, decrypting and deleting look at that tag to choose the implementation. Contexts of
 * both kinds can therefore live on one connection, each released by the side that made it.
 */
#include "engine/transport/quic/packet_protection.h"

#include <cstdint>
#include <cstring>
#include <new>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "engine/transport/quic/aes_gcm.h"

namespace velmora::engine::quic {

namespace {

// Our keys travel through ngtcp2 as AEAD contexts whose handle is an AesGcm pointer with
// the low bit set. GnuTLS's handles come from malloc and are always even.
constexpr std::uintptr_t kOurs = 1;

// On x86-64 AesGcm holds 256-bit members, so its address is a multiple of 32 and the low bit is
// free: 0x5000 is stored as 0x5001.
void* handleOf(AesGcm* key) { return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(key) | kOurs); }

// Null means that ngtcp2's own function has to take the context; an empty handle has no tag either
// and gives null too.
const AesGcm* oursOf(const ngtcp2_crypto_aead_ctx* ctx) {
  const auto v = reinterpret_cast<std::uintptr_t>(ctx->native_handle);
  return (v & kOurs) ? reinterpret_cast<const AesGcm*>(v & ~kOurs) : nullptr;
}

// ngtcp2's GnuTLS glue stores the algorithm number itself in the handle, so this is a conversion
// and the handle must not be dereferenced.
gnutls_cipher_algorithm_t cipherOf(const void* handle) {
  return static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<std::intptr_t>(handle));
}

// Whether the connection's negotiated AEAD is one AesGcm runs, here and now.
bool ours(ngtcp2_conn* conn) {
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  if (!ctx->aead.native_handle || !AesGcm::available()) return false;
  // installApplicationKey uses the labels of QUIC version 1. Another version derives its keys with
  // other labels, so its keys stay with ngtcp2.
  if (ngtcp2_conn_get_negotiated_version(conn) != NGTCP2_PROTO_VER_V1) return false;
  const auto cipher = cipherOf(ctx->aead.native_handle);
  return cipher == GNUTLS_CIPHER_AES_128_GCM || cipher == GNUTLS_CIPHER_AES_256_GCM;
}

// Wipes key material when it goes out of scope.
template <std::size_t N>
struct KeyBytes {
  std::uint8_t data[N];
  // Unlike a plain memset before the end of a lifetime, sodium_memzero is not optimised away.
  ~KeyBytes() { sodium_memzero(data, N); }
};

int expand(std::uint8_t* out, std::size_t length, const ngtcp2_crypto_md& md, const std::uint8_t* secret,
           std::size_t secretLength, const char* label) {
  return ngtcp2_crypto_hkdf_expand_label(out, length, &md, secret, secretLength,
                                         reinterpret_cast<const std::uint8_t*>(label), std::strlen(label));
}

// Derives the 1-RTT key, IV and header protection key from `secret` (QUIC v1 labels) and
// installs them for receiving or sending, the packet key as ours.
int installApplicationKey(ngtcp2_conn* conn, bool receive, const std::uint8_t* secret, std::size_t secretLength) {
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  const std::size_t keyLength = ngtcp2_crypto_aead_keylen(&ctx->aead);
  const std::size_t ivLength = ngtcp2_crypto_packet_protection_ivlen(&ctx->aead);
  KeyBytes<64> key, iv, hp;
  // `hp` needs no check of its own because it is filled with keyLength bytes as well. AES-256
  // takes 32 of the 64 bytes.
  if (keyLength > sizeof key.data || ivLength > sizeof iv.data) return -1;
  if (expand(key.data, keyLength, ctx->md, secret, secretLength, "quic key") != 0 ||
      expand(iv.data, ivLength, ctx->md, secret, secretLength, "quic iv") != 0 ||
      expand(hp.data, keyLength, ctx->md, secret, secretLength, "quic hp") != 0)
    return -1;

  const auto hpCipher = cipherOf(ctx->hp.native_handle);
  // The header protection cipher sets how many bytes are read, and keyLength set how many were
  // derived. The two agree for AES-128 (16) and AES-256 (32).
  gnutls_datum_t hpKey{hp.data, static_cast<unsigned>(gnutls_cipher_get_key_size(hpCipher))};
  gnutls_cipher_hd_t hpHandle = nullptr;
  if (gnutls_cipher_init(&hpHandle, hpCipher, &hpKey, nullptr) != 0) return -1;
  // This runs inside callbacks from C libraries, which an exception must not cross, so a failed
  // allocation comes back as null.
  auto* packetKey = new (std::nothrow) AesGcm({key.data, keyLength});
  if (!packetKey) {
    gnutls_cipher_deinit(hpHandle);
    return -1;
  }
  const ngtcp2_crypto_aead_ctx aeadCtx{handleOf(packetKey)};
  const ngtcp2_crypto_cipher_ctx hpCtx{hpHandle};
  const int rv = receive ? ngtcp2_conn_install_rx_key(conn, secret, secretLength, &aeadCtx, iv.data, ivLength, &hpCtx)
                         : ngtcp2_conn_install_tx_key(conn, secret, secretLength, &aeadCtx, iv.data, ivLength, &hpCtx);
  // Once installed, both contexts belong to ngtcp2, which returns the packet key through
  // onDeleteAead. After a failure they are still ours and are freed here.
  if (rv != 0) {
    delete packetKey;
    gnutls_cipher_deinit(hpHandle);
    return -1;
  }
  return 0;
}

int onSecrets(gnutls_session_t session, gnutls_record_encryption_level_t tlsLevel, const void* rxSecret,
              const void* txSecret, std::size_t secretLength) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ngtcp2_conn* conn = ref->get_conn(ref);
  const ngtcp2_crypto_level level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(tlsLevel);
  // ours() is asked only at the application level, so Initial and Handshake keys take the ngtcp2
  // path whatever the cipher.
  const bool application = level == NGTCP2_CRYPTO_LEVEL_APPLICATION && ours(conn);
  const auto* rx = static_cast<const std::uint8_t*>(rxSecret);
  const auto* tx = static_cast<const std::uint8_t*>(txSecret);
  // GnuTLS may pass a secret for just one direction, so a null one is skipped and each direction
  // is installed by itself. The three null arguments say that the derived key, IV and header
  // protection key are not wanted back.
  if (rx && (application ? installApplicationKey(conn, true, rx, secretLength)
                         : ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, level, rx,
                                                                   secretLength)) != 0)
    return -1;
  if (tx && (application ? installApplicationKey(conn, false, tx, secretLength)
                         : ngtcp2_crypto_derive_and_install_tx_key(conn, nullptr, nullptr, nullptr, level, tx,
                                                                   secretLength)) != 0)
    return -1;
  return 0;
}

// The next 1-RTT keys: ngtcp2 derives them and makes GnuTLS contexts, which are swapped
// for ours.
int onUpdateKey(ngtcp2_conn* conn, std::uint8_t* rxSecret, std::uint8_t* txSecret, ngtcp2_crypto_aead_ctx* rxCtx,
                std::uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txCtx, std::uint8_t* txIv, const std::uint8_t* currentRx,
                const std::uint8_t* currentTx, std::size_t secretLength, void*) {
  // ngtcp2 writes the raw new keys here along with its contexts. AesGcm is built from them, and
  // they are wiped on every return.
  KeyBytes<64> rxKey, txKey;
  if (ngtcp2_crypto_update_key(conn, rxSecret, txSecret, rxCtx, rxKey.data, rxIv, txCtx, txKey.data, txIv, currentRx,
                               currentTx, secretLength) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!ours(conn)) return 0;
  const std::size_t keyLength = ngtcp2_crypto_aead_keylen(&ngtcp2_conn_get_crypto_ctx(conn)->aead);
  auto* rxKeyOurs = new (std::nothrow) AesGcm({rxKey.data, keyLength});
  auto* txKeyOurs = new (std::nothrow) AesGcm({txKey.data, keyLength});
  if (!rxKeyOurs || !txKeyOurs) {  // GnuTLS's contexts serve instead
    delete rxKeyOurs;
    delete txKeyOurs;
    return 0;
  }
  // GnuTLS's contexts are freed only now that both replacements exist, so the fallback above still
  // has a working pair. They must go before their handles are overwritten, or they would leak.
  ngtcp2_crypto_aead_ctx_free(rxCtx);
  ngtcp2_crypto_aead_ctx_free(txCtx);
  rxCtx->native_handle = handleOf(rxKeyOurs);
  txCtx->native_handle = handleOf(txKeyOurs);
  return 0;
}

void onDeleteAead(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
  // The tag has to be tested first: delete and the GnuTLS release each accept only their own kind
  // of pointer.
  if (const AesGcm* key = oursOf(ctx))
    delete key;
  else
    ngtcp2_crypto_aead_ctx_free(ctx);
  ctx->native_handle = nullptr;
}

int onEncrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
              const std::uint8_t* plaintext, std::size_t length, const std::uint8_t* nonce, std::size_t nonceLength,
              const std::uint8_t* aad, std::size_t aadLength) {
  const AesGcm* key = oursOf(ctx);
  if (!key) return ngtcp2_crypto_encrypt_cb(dest, aead, ctx, plaintext, length, nonce, nonceLength, aad, aadLength);
  if (nonceLength != AesGcm::kNonceSize) return NGTCP2_ERR_CALLBACK_FAILURE;
  // The tag goes straight after the ciphertext, so `dest` needs length + 16 bytes: 1200 bytes of
  // plaintext put the tag at offset 1200 and fill 1216.
  key->seal(nonce, {aad, aadLength}, {plaintext, length}, dest, dest + length);
  return 0;
}

int onDecrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
              const std::uint8_t* ciphertext, std::size_t length, const std::uint8_t* nonce, std::size_t nonceLength,
              const std::uint8_t* aad, std::size_t aadLength) {
  const AesGcm* key = oursOf(ctx);
  if (!key) return ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ciphertext, length, nonce, nonceLength, aad, aadLength);
  // `length` includes the tag. The check keeps the subtraction below from wrapping: 16 leaves an
  // empty text, while 15 is refused.
  if (nonceLength != AesGcm::kNonceSize || length < AesGcm::kTagSize) return NGTCP2_ERR_DECRYPT;
  const std::size_t textLength = length - AesGcm::kTagSize;
  // NGTCP2_ERR_DECRYPT marks this packet as undecryptable, which ngtcp2 treats differently from a
  // failed callback, so a wrong tag must not be reported as NGTCP2_ERR_CALLBACK_FAILURE.
  return key->open(nonce, {aad, aadLength}, {ciphertext, textLength}, ciphertext + textLength, dest)
             ? 0
             : NGTCP2_ERR_DECRYPT;
}

}  // namespace

// The four are replaced together, because a GnuTLS version of one of them would take a tagged
// handle for a GnuTLS pointer.
void setPacketProtectionCallbacks(ngtcp2_callbacks& cb) {
  cb.encrypt = onEncrypt;
  cb.decrypt = onDecrypt;
  cb.update_key = onUpdateKey;
  cb.delete_crypto_aead_ctx = onDeleteAead;
}

void setPacketSecretFunction(gnutls_session_t session) { gnutls_handshake_set_secret_function(session, onSecrets); }

}  // namespace velmora::engine::quic
