#include "engine/transport/tls/reality.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace velmora::engine::tls {

Result<RealityToken> sealRealityToken(ByteView hello, ByteView random, ByteView x25519Private,
                                      const std::array<std::uint8_t, 32>& serverPublic,
                                      const std::array<std::uint8_t, 8>& shortId, std::uint32_t unixTime,
                                      std::array<std::uint8_t, 3> version) {
  if (random.size() != 32) return fail("reality: bad hello random");
  auto shared = x25519(x25519Private, serverPublic);
  if (!shared) return failWrap("reality", shared.error());
  RealityToken t;
  // The random is split in two: its first 20 bytes go into the key derivation and its last 12 are
  // the GCM nonce below.
  t.authKey = hkdfExpand(EVP_sha256(), hkdfExtract(EVP_sha256(), random.first(20), *shared),
                         ByteView(reinterpret_cast<const std::uint8_t*>("REALITY"), 7), 32);
  // Layout: version in bytes 0 to 2, byte 3 left zero, big-endian time in 4 to 7, short id in 8 to
  // 15. These 16 bytes and the 16-byte GCM tag fill the 32-byte session id.
  Bytes plain(16, 0);
  plain[0] = version[0];
  plain[1] = version[1];
  plain[2] = version[2];
  plain[4] = static_cast<std::uint8_t>(unixTime >> 24);
  plain[5] = static_cast<std::uint8_t>(unixTime >> 16);
  plain[6] = static_cast<std::uint8_t>(unixTime >> 8);
  plain[7] = static_cast<std::uint8_t>(unixTime);
  std::memcpy(plain.data() + 8, shortId.data(), 8);
  // The hello is authenticated along with the token, so nothing in it but the session id may
  // change after this call.
  t.sessionId = aes256GcmSeal(t.authKey, random.subspan(20, 12), plain, hello);
  return t;
}

namespace {

// One DER element: its tag and contents; false on anything malformed or longer than `in`.
bool derNext(ByteView& in, std::uint8_t& tag, ByteView& contents) {
  if (in.size() < 2) return false;
  tag = in[0];
  std::size_t len = in[1], at = 2;
  if (len & 0x80) {
    const std::size_t octets = len & 0x7f;
    if (octets == 0 || octets > 3 || in.size() < 2 + octets) return false;
    len = 0;
    for (std::size_t i = 0; i < octets; ++i) len = len << 8 | in[2 + i];
    at += octets;
  }
  if (in.size() - at < len) return false;
  contents = in.subspan(at, len);
  in = in.subspan(at + len);
  return true;
}

bool derExpect(ByteView& in, std::uint8_t tag, ByteView& contents) {
  std::uint8_t got = 0;
  return derNext(in, got, contents) && got == tag;
}

constexpr std::uint8_t kSequence = 0x30, kBitString = 0x03, kOid = 0x06;
constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};  // 1.3.101.112

}  // namespace

// The temporary certificate is read straight from its DER: the Ed25519 key in the
// subject public key info and the 64 bytes of the signature field are all that matter,
// and a full X.509 parse is a good part of a REALITY handshake's cost.
std::optional<std::array<std::uint8_t, 32>> realityCertificateKey(ByteView der, ByteView authKey) {
  ByteView cert, tbs, field, rest = der;
  if (!derExpect(rest, kSequence, cert) || !rest.empty()) return std::nullopt;
  if (!derExpect(cert, kSequence, tbs)) return std::nullopt;
  std::uint8_t tag = 0;
  // version [0] (optional), serial, signature algorithm, issuer, validity, subject.
  if (!derNext(tbs, tag, field)) return std::nullopt;
  if (tag == 0xa0 && !derNext(tbs, tag, field)) return std::nullopt;
  if (tag != 0x02) return std::nullopt;
  for (int i = 0; i < 4; ++i)
    if (!derExpect(tbs, kSequence, field)) return std::nullopt;
  ByteView spki, alg, oid, keyBits;
  if (!derExpect(tbs, kSequence, spki) || !derExpect(spki, kSequence, alg) || !derExpect(alg, kOid, oid) ||
      !std::equal(oid.begin(), oid.end(), std::begin(kEd25519Oid), std::end(kEd25519Oid)) ||
      !derExpect(spki, kBitString, keyBits) || keyBits.size() != 33 || keyBits[0] != 0) {
    return std::nullopt;
  }
  ByteView sigAlg, sig;
  if (!derExpect(cert, kSequence, sigAlg) || !derExpect(cert, kBitString, sig) || !cert.empty() || sig.size() != 65 ||
      sig[0] != 0) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(keyBits.begin() + 1, keyBits.end(), key.begin());
  Bytes mac = hmac(EVP_sha512(), authKey, key);
  if (mac.size() != 64 || CRYPTO_memcmp(mac.data(), sig.data() + 1, 64) != 0) return std::nullopt;
  return key;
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
  o.hooks.trustLeaf = [authKey](ByteView leaf) -> Result<std::optional<std::array<std::uint8_t, 32>>> {
    // Any other certificate means the node did not recognise us (wrong key or short id,
    // or we were redirected): never send the proxy request over such a connection.
    auto key = realityCertificateKey(leaf, *authKey);
    if (!key)
      return fail(
          "reality: the server answered with another certificate (authentication failed or the connection was "
          "redirected)");
    return key;
  };
  co_return co_await tls13Handshake(std::move(inner), o);
}

}  // namespace velmora::engine::tls
