#include "engine/transport/tls/reality.h"

#include <chrono>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace velmora::engine::tls {

Result<RealityToken> sealRealityToken(ByteView hello, ByteView random, ByteView x25519Private,
                                      const std::array<std::uint8_t, 32>& serverPublic,
                                      const std::array<std::uint8_t, 8>& shortId, std::uint32_t unixTime,
                                      std::array<std::uint8_t, 3> version) {
  if (random.size() != 32) return fail("reality: bad hello random");
  auto shared = x25519(x25519Private, serverPublic);
  if (!shared) return failWrap("reality", shared.error());
  RealityToken t;
  t.authKey = hkdfExpand(EVP_sha256(), hkdfExtract(EVP_sha256(), random.first(20), *shared),
                         ByteView(reinterpret_cast<const std::uint8_t*>("REALITY"), 7), 32);
  Bytes plain(16, 0);
  plain[0] = version[0];
  plain[1] = version[1];
  plain[2] = version[2];
  plain[4] = static_cast<std::uint8_t>(unixTime >> 24);
  plain[5] = static_cast<std::uint8_t>(unixTime >> 16);
  plain[6] = static_cast<std::uint8_t>(unixTime >> 8);
  plain[7] = static_cast<std::uint8_t>(unixTime);
  std::memcpy(plain.data() + 8, shortId.data(), 8);
  t.sessionId = aes256GcmSeal(t.authKey, random.subspan(20, 12), plain, hello);
  return t;
}

bool isRealityCertificate(X509* cert, ByteView authKey) {
  bool ok = false;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, cert);
    if (EVP_PKEY_get_raw_public_key(key, raw, &len) == 1 && len == 32 && sig && ASN1_STRING_length(sig) == 64) {
      Bytes mac = hmac(EVP_sha512(), authKey, ByteView(raw, 32));
      ok = CRYPTO_memcmp(mac.data(), ASN1_STRING_get0_data(sig), 64) == 0;
    }
  }
  return ok;
}

asio::awaitable<Result<std::unique_ptr<RecordConn>>> realityHandshake(ConnPtr inner, ClientOptions options,
                                                                      RealityConfig config) {
  auto authKey = std::make_shared<Bytes>();
  Tls13Options o;
  o.tls = std::move(options);
  o.offerX25519MLKEM768 = config.x25519MLKEM768;
  o.hooks.sessionId = [authKey, config](ByteView hello, ByteView random, ByteView priv) -> Result<Bytes> {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto t = sealRealityToken(hello, random, priv, config.publicKey, config.shortId,
                              static_cast<std::uint32_t>(now.count()));
    if (!t) return std::unexpected(t.error());
    *authKey = t->authKey;
    return t->sessionId;
  };
  o.hooks.trustLeaf = [authKey](X509* leaf) -> Result<bool> {
    // Any other certificate means the node did not recognise us (wrong key or short id,
    // or we were redirected): never send the proxy request over such a connection.
    if (!isRealityCertificate(leaf, *authKey))
      return fail(
          "reality: the server answered with another certificate (authentication failed or the connection was "
          "redirected)");
    return true;
  };
  co_return co_await tls13Handshake(std::move(inner), o);
}

}  // namespace velmora::engine::tls
