// The checks on a server's certificates: the chain against the system roots and the
// name, and the CertificateVerify signature made with the leaf's key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/transport/tls/crypto.h"

typedef struct x509_st X509;

namespace velmora::engine::tls {

// Owns the parsed certificates of a Certificate message, leaf first.
struct X509Chain {
  std::vector<X509*> certs;
  X509Chain() = default;
  X509Chain(const X509Chain&) = delete;
  X509Chain& operator=(const X509Chain&) = delete;
  ~X509Chain();
};

// Checks a chain against the system roots and the expected name (or IP).
Result<> verifyChain(const X509Chain& chain, const std::string& name);

// Verifies a CertificateVerify signature with the leaf's key.
Result<> verifySignature(X509* leaf, std::uint16_t scheme, ByteView signature, ByteView transcriptHash);
// The same for an Ed25519 key known without a parsed certificate (scheme 0x0807).
Result<> verifyEd25519Signature(const std::array<std::uint8_t, 32>& key, ByteView signature, ByteView transcriptHash);

}  // namespace velmora::engine::tls
