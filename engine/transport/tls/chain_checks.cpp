/*
 * Checks a TLS server's identity in two independent halves. verifyChain() ties the leaf
 * certificate to a trusted root and to the expected name; verifySignature() shows that the peer
 * holds the leaf's private key, by checking its signature over the handshake transcript. Neither
 * calls the other, so a caller that wants both must make both calls. Ed25519 takes a path of its
 * own through libsodium, also open to callers that have just the raw key, while ECDSA and RSA-PSS
 * go through OpenSSL.
 */
#include "engine/transport/tls/chain_checks.h"

#include <array>
#include <cstring>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>

namespace velmora::engine::tls {

// The chain owns one reference to each certificate; code that borrows from certs must not outlive
// it.
X509Chain::~X509Chain() {
  for (auto* c : certs) X509_free(c);
}

namespace {

// The system roots, loaded once: a store is safe to share between verifications.
X509_STORE* systemRoots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    return s;
  }();
  return store;
}

}  // namespace

// Needs at least one certificate: certs[0] is the leaf, and the rest are only candidates for
// building the path, not trusted themselves.
Result<> verifyChain(const X509Chain& chain, const std::string& name) {
  X509_STORE* store = systemRoots();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Pushing takes no reference, which is why the stack is later released with sk_X509_free,
  // leaving the certificates to the chain.
  for (std::size_t i = 1; i < chain.certs.size(); ++i) sk_X509_push(untrusted, chain.certs[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, chain.certs[0], untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(name, ec);
  // An IP literal is matched against the certificate's IP entries, any other name as a host name.
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    // A wildcard must be the whole label: *.example.com can match, www*.example.com can't.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  int ok = X509_verify_cert(ctx);
  // Read before the context is freed, as the error is stored in it.
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  if (ok != 1) return failf("tls: certificate verify failed: {}", X509_verify_cert_error_string(err));
  return {};
}

namespace {

// What the server signs in its CertificateVerify (RFC 8446 section 4.4.3).
Bytes signedContent(ByteView transcriptHash) {
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  // The fill value 0x20 leaves the first 64 bytes as spaces; context, a zero byte and the hash
  // then overwrite the rest. With a 32-byte hash that makes 64 + 33 + 1 + 32 = 130 bytes.
  Bytes content(64 + kContext.size() + 1 + transcriptHash.size(), 0x20);
  std::memcpy(content.data() + 64, kContext.data(), kContext.size());
  content[64 + kContext.size()] = 0;
  std::memcpy(content.data() + 64 + kContext.size() + 1, transcriptHash.data(), transcriptHash.size());
  return content;
}

}  // namespace

Result<> verifyEd25519Signature(const std::array<std::uint8_t, 32>& key, ByteView signature, ByteView transcriptHash) {
  // libsodium checks an Ed25519 signature in half the time of OpenSSL's provider path
  // (the key a REALITY node signs with is new on every connection).
  static const bool sodiumReady = sodium_init() >= 0;
  if (!sodiumReady) return fail("tls: crypto library unavailable");
  Bytes content = signedContent(transcriptHash);
  // The length is tested first because crypto_sign_verify_detached takes no signature length and
  // reads crypto_sign_BYTES regardless.
  if (signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(signature.data(), content.data(), content.size(), key.data()) != 0) {
    return fail("tls: bad CertificateVerify signature");
  }
  return {};
}

Result<> verifySignature(X509* leaf, std::uint16_t scheme, ByteView signature, ByteView transcriptHash) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (!key) return fail("tls: certificate has no usable key");
  const EVP_MD* md = nullptr;
  bool pss = false;
  int keyType = EVP_PKEY_get_base_id(key);
  switch (scheme) {
    case 0x0403:
      md = EVP_sha256();
      if (keyType != EVP_PKEY_EC) return fail("tls: signature scheme does not match the key");
      break;
    case 0x0503:
      md = EVP_sha384();
      if (keyType != EVP_PKEY_EC) return fail("tls: signature scheme does not match the key");
      break;
    case 0x0603:
      md = EVP_sha512();
      if (keyType != EVP_PKEY_EC) return fail("tls: signature scheme does not match the key");
      break;
    case 0x0804:
      md = EVP_sha256();
      pss = true;
      break;
    case 0x0805:
      md = EVP_sha384();
      pss = true;
      break;
    case 0x0806:
      md = EVP_sha512();
      pss = true;
      break;
    case 0x0807:
      if (keyType != EVP_PKEY_ED25519) return fail("tls: signature scheme does not match the key");
      break;
    default: return failf("tls: unsupported signature scheme {:04x}", scheme);
  }
  // One check for the three PSS schemes. A key whose own type is RSA-PSS has a different base id
  // and is refused here.
  if (pss && keyType != EVP_PKEY_RSA) return fail("tls: signature scheme does not match the key");
  if (scheme == 0x0807) {
    std::array<std::uint8_t, 32> raw{};
    std::size_t rawLen = raw.size();
    // The length must come back as exactly 32, the size the libsodium path expects.
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &rawLen) != 1 || rawLen != raw.size())
      return fail("tls: certificate has no usable key");
    return verifyEd25519Signature(raw, signature, transcriptHash);
  }
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  // Set by EVP_DigestVerifyInit and owned by mctx, so it isn't freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(mctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    // The salt must be as long as the digest, 32 bytes for SHA-256; other lengths fail
    // verification.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  Bytes content = signedContent(transcriptHash);
  // Skipped if set-up failed, so every failure from the digest set-up on reaches the same free and
  // the same error.
  ok = ok && EVP_DigestVerify(mctx, signature.data(), signature.size(), content.data(), content.size()) == 1;
  EVP_MD_CTX_free(mctx);
  if (!ok) return fail("tls: bad CertificateVerify signature");
  return {};
}

}  // namespace velmora::engine::tls
