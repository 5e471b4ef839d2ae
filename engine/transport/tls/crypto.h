// The TLS 1.3 primitives of the built-in client on libcrypto: HKDF and the key schedule,
// the transcript hash, record protection, X25519.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace velmora::engine::tls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kChacha20Poly1305Sha256 = 0x1303;

void randomBytes(std::span<std::uint8_t> out);

// The hash of a cipher suite.
const EVP_MD* suiteHash(std::uint16_t suite);

Bytes hmac(const EVP_MD* md, ByteView key, ByteView data);
Bytes hkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
Bytes hkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, std::size_t length);
// HKDF-Expand-Label of RFC 8446 section 7.1.
Bytes expandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, std::size_t length);
Bytes deriveSecret(const EVP_MD* md, ByteView secret, std::string_view label, ByteView transcriptHash);

class Transcript {
 public:
  Transcript();
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  // Buffers until the suite is known, then hashes.
  void setHash(const EVP_MD* md);
  void add(ByteView message);
  Bytes current() const;
  // Replaces the first ClientHello with its message_hash form (HelloRetryRequest).
  void restartWithMessageHash();

 private:
  const EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
  Bytes pending_;
};

// One direction's record protection: key, static IV, sequence number.
class RecordCipher {
 public:
  RecordCipher() = default;
  ~RecordCipher();
  RecordCipher(RecordCipher&&) noexcept;
  RecordCipher& operator=(RecordCipher&&) noexcept;

  static Result<RecordCipher> fromSecret(std::uint16_t suite, ByteView trafficSecret);

  // Seals `content` with its inner type into a whole TLSCiphertext record.
  void seal(std::uint8_t contentType, ByteView content, Bytes& out);
  // Opens a whole record (header included) in place; returns the inner content type and
  // shrinks `record` to the plaintext. Fails on a bad tag or a record without content type.
  Result<std::uint8_t> open(Bytes& record);
  bool valid() const { return ctx_ != nullptr; }

 private:
  void nonce(std::uint8_t out[12]) const;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  const EVP_CIPHER* cipher_ = nullptr;
  std::array<std::uint8_t, 12> iv_{};
  std::uint64_t seq_ = 0;
};

struct X25519Key {
  std::array<std::uint8_t, 32> priv{};
  std::array<std::uint8_t, 32> pub{};
};
X25519Key x25519Generate();
Result<std::array<std::uint8_t, 32>> x25519(ByteView priv, ByteView peerPub);

// AES-256-GCM with a 12-byte nonce; the tag follows the ciphertext.
Bytes aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
Result<Bytes> aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

}  // namespace velmora::engine::tls
