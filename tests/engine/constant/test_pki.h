// A throwaway certificate authority and a server certificate it signed, made in memory
// for TLS tests against local servers.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmora::testing {

// What a test hands out: caPem for the client to trust, the other two for the server. The CA's
// private key is left out, so nothing more can be signed once makeTestPki has returned.
struct TestPki {
  std::string caPem;
  std::string serverCertPem;
  std::string serverKeyPem;
};

namespace pki_detail {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// OpenSSL reports failure as 0 or a negative number, so both throw. Pointer tests passed as a bool
// fit too, since false becomes 0.
inline void check(int ok, const char* what) {
  if (ok <= 0) throw std::runtime_error(std::string("test pki: ") + what);
}

inline KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("test pki: key");
  return key;
}

// The context gives OpenSSL the issuer and subject while it parses the text in value. X509_add_ext
// stores a copy, so the extension made here is still freed.
inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer and issuerKey make the certificate self-signed: signer becomes the certificate
// itself and its own key signs. Signing comes last because the signature covers every field set
// before it.
inline CertPtr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  CertPtr cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago until one day ahead, in seconds, so a slightly slow clock still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // For a self-signed certificate this copies its own subject, which must therefore be filled in
  // first.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // The last entry is the prefix "IP:" followed by the IPv6 address ::1.
    addExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()), "sign");
  return cert;
}

inline std::string certPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert), "write cert");
  // The BIO keeps owning these bytes and they have no terminator, so they are copied by length
  // before it is freed.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // A null cipher writes the key unencrypted, so no passphrase is needed to load it.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace pki_detail

inline TestPki makeTestPki() {
  using namespace pki_detail;
  auto caKey = makeKey();
  // The CA comes first because the server certificate needs its name and key. The serials 1 and 2
  // differ because both certificates have the same issuer.
  auto ca = makeCert(caKey.get(), "velmora test ca", nullptr, nullptr, 1, true);
  auto serverKey = makeKey();
  auto server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), 2, false);
  return {certPem(ca.get()), certPem(server.get()), keyPem(serverKey.get())};
}

}  // namespace velmora::testing
