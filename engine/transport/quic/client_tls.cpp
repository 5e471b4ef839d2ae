/*
 * Prepares the pieces a QUIC client needs before its first packet: credentials, trusted
 * certificates, ngtcp2 callbacks, start values and the GnuTLS session. The callbacks and the
 * session are set up separately but depend on each other, since packet protection is installed
 * half in setClientCallbacks() and half in initClientSession(). Failures come back as a Result
 * carrying the library's text where it has one.
 */
#include "engine/transport/quic/client_tls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "engine/constant/certificates.h"
#include "engine/transport/quic/packet_protection.h"
#include "engine/transport/quic/quic_util.h"

namespace velmora::engine::quic {

Result<std::shared_ptr<Credentials>> Credentials::allocate() {
  auto c = std::make_shared<Credentials>();
  // On failure cred is still null, so the destructor run by this return frees nothing.
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred); rv < 0) return failf("tls: {}", gnutls_strerror(rv));
  return c;
}

Result<void> addEngineTrust(gnutls_certificate_credentials_t cred) {
  if (extraCertificateCount() == 0) return {};
  // The context serves only as a carrier: applyEngineTrust() fills its certificate store, which is
  // read out below and freed with it.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return fail("tls: out of memory");
  if (auto r = applyEngineTrust(ctx.get()); !r) return std::unexpected(r.error());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // A store can hold CRLs as well as certificates; those give null here.
    if (!cert) continue;
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer itself, and it has to be released with
    // OPENSSL_free.
    const int len = i2d_X509(cert, &der);
    if (len <= 0) continue;
    gnutls_datum_t d{der, static_cast<unsigned>(len)};
    const int rv = gnutls_certificate_set_x509_trust_mem(cred, &d, GNUTLS_X509_FMT_DER);
    // GnuTLS has parsed its own copy by now, and freeing before the check covers the error return
    // too.
    OPENSSL_free(der);
    if (rv < 0) return failf("tls: trusted certificate: {}", gnutls_strerror(rv));
  }
  return {};
}

void setCryptoCallbacks(ngtcp2_callbacks& cb) {
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); };
}

void setClientCallbacks(ngtcp2_callbacks& cb) {
  setCryptoCallbacks(cb);
  // Must follow setCryptoCallbacks(): it replaces some of the entries just set, and in the reverse
  // order the GnuTLS glue would overwrite them.
  setPacketProtectionCallbacks(cb);
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  // ngtcp2 chooses the id length; the reset token has a fixed size. Returning 0 reports success.
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
    randomCid(*cid, len);
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
}

ClientStart clientStart() {
  ClientStart start;
  randomCid(start.dcid, 18);
  randomCid(start.scid, 16);
  ngtcp2_settings_default(&start.settings);
  // Has to come from the same clock as the timestamps passed to ngtcp2 later, which is why now()
  // is used for both.
  start.settings.initial_ts = now();
  ngtcp2_transport_params_default(&start.params);
  return start;
}

// Once gnutls_init() succeeds the session belongs to the caller through tls, even if a later step
// fails, and the caller must deinit it.
Result<void> initClientSession(gnutls_session_t& tls, ngtcp2_crypto_conn_ref* ref,
                               gnutls_certificate_credentials_t cred) {
  if (int r = gnutls_init(&tls, GNUTLS_CLIENT); r < 0) return failf("tls: {}", gnutls_strerror(r));
  if (int r = gnutls_priority_set_direct(tls, kPriority, nullptr); r < 0) return failf("tls: {}", gnutls_strerror(r));
  if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) return fail("tls: cannot configure QUIC session");
  setPacketSecretFunction(tls);
  // The ngtcp2 callbacks fetch ref from the session during the handshake, so it must outlive the
  // session.
  gnutls_session_set_ptr(tls, ref);
  if (int r = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred); r < 0)
    return failf("tls: {}", gnutls_strerror(r));
  return {};
}

}  // namespace velmora::engine::quic
