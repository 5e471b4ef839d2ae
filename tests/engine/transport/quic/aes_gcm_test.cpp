// Our AES-GCM against GnuTLS's, on the lengths where its steps and partial blocks meet; and
// the packet protection on either path (ours, or GnuTLS's where ours is missing or off)
// against the published test vectors and OpenSSL, on every processor.
#include "engine/transport/quic/aes_gcm.h"

#include <random>
#include <vector>

#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/evp.h>

#include "engine/transport/quic/packet_protection.h"

namespace {

using velmora::engine::quic::AesGcm;
using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Ciphertext followed by the tag, as GnuTLS seals it.
Bytes referenceSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& text) {
  gnutls_aead_cipher_hd_t h = nullptr;
  gnutls_datum_t k{const_cast<std::uint8_t*>(key.data()), static_cast<unsigned>(key.size())};
  EXPECT_EQ(gnutls_aead_cipher_init(&h, key.size() == 16 ? GNUTLS_CIPHER_AES_128_GCM : GNUTLS_CIPHER_AES_256_GCM, &k),
            0);
  Bytes out(text.size() + AesGcm::kTagSize);
  std::size_t length = out.size();
  EXPECT_EQ(gnutls_aead_cipher_encrypt(h, nonce.data(), nonce.size(), aad.data(), aad.size(), AesGcm::kTagSize,
                                       text.data(), text.size(), out.data(), &length),
            0);
  gnutls_aead_cipher_deinit(h);
  return out;
}

class AesGcmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!AesGcm::supported()) GTEST_SKIP() << "this processor lacks VAES or VPCLMULQDQ";
  }
};

// The example with additional data from the mode's specification (AES-128).
TEST_F(AesGcmTest, PublishedExample) {
  const Bytes key = fromHex("feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = fromHex("cafebabefacedbaddecaf888");
  const Bytes aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes text = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  const Bytes cipher = fromHex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
      "3d58e091");
  const Bytes tag = fromHex("5bc94fbc3221a5db94fae95ae7121a47");
  AesGcm gcm(key);
  Bytes out(text.size()), outTag(16);
  gcm.seal(nonce.data(), aad, text, out.data(), outTag.data());
  EXPECT_EQ(out, cipher);
  EXPECT_EQ(outTag, tag);
  Bytes opened(text.size());
  // Opens the published constants rather than what seal just produced, so a fault shared by both
  // directions cannot cancel itself out.
  ASSERT_TRUE(gcm.open(nonce.data(), aad, cipher, tag.data(), opened.data()));
  EXPECT_EQ(opened, text);
}

// Both key sizes; texts around the 192-byte step and the 16-byte block, empty ones and
// a large packet; additional data of QUIC header sizes and none. Sealing matches
// GnuTLS byte for byte, opening gives the text back (also in place), and any changed
// bit of text, tag or additional data is refused.
TEST_F(AesGcmTest, MatchesGnuTlsAndRefusesChanges) {
  // The fixed seed repeats the same keys, nonces, texts and flipped bits in each run, so a failure
  // can be reproduced.
  std::mt19937 rng(7);
  auto random = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  // 191 to 193 surround one 192-byte step and 383 to 384 the end of two. 400 is two steps and one
  // whole block; 65519 is 341 steps, two blocks and 15 bytes, so it passes through all the tail
  // paths in one call.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 191, 192, 193, 383, 384, 400, 1200, 1232, 16000, 65519};
  const std::size_t aadLengths[] = {0, 9, 16, 21, 25, 40};
  for (const std::size_t keySize : {16u, 32u}) {
    for (const std::size_t length : lengths) {
      for (const std::size_t aadLength : aadLengths) {
        SCOPED_TRACE(testing::Message() << "key " << keySize << ", text " << length << ", aad " << aadLength);
        const Bytes key = random(keySize), nonce = random(AesGcm::kNonceSize), aad = random(aadLength),
                    text = random(length);
        const Bytes expected = referenceSeal(key, nonce, aad, text);
        AesGcm gcm(key);
        // Text and tag share one buffer in the layout referenceSeal returns, so a single
        // comparison covers both. With length 0 it holds the tag alone.
        Bytes sealed(length + AesGcm::kTagSize);
        gcm.seal(nonce.data(), aad, text, sealed.data(), sealed.data() + length);
        ASSERT_EQ(sealed, expected);

        const std::span<const std::uint8_t> cipher(expected.data(), length);
        const std::uint8_t* tag = expected.data() + length;
        Bytes opened(length);
        ASSERT_TRUE(gcm.open(nonce.data(), aad, cipher, tag, opened.data()));
        ASSERT_EQ(opened, text);
        // Input and output are the same buffer here. An open that overwrote ciphertext before
        // hashing it for the tag would fail this check.
        Bytes inPlace(cipher.begin(), cipher.end());
        ASSERT_TRUE(gcm.open(nonce.data(), aad, inPlace, tag, inPlace.data()));
        ASSERT_EQ(inPlace, text);

        Bytes changed = expected;
        // Flips one bit anywhere in ciphertext or tag. The buffer is never empty, because at
        // length 0 it still holds the tag, which then takes the change.
        changed[rng() % changed.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        EXPECT_FALSE(gcm.open(nonce.data(), aad, {changed.data(), length}, changed.data() + length, opened.data()));
        // Without additional data there is no byte to change, and the modulo below would divide by
        // zero.
        if (aadLength > 0) {
          Bytes otherAad = aad;
          otherAad[rng() % aadLength] ^= 0x80;
          EXPECT_FALSE(gcm.open(nonce.data(), otherAad, cipher, tag, opened.data()));
        }
        Bytes otherNonce = nonce;
        // Index 11 is the last byte of a 12-byte nonce. The tag is masked with a block derived
        // from the nonce, so the unchanged ciphertext and tag must stop verifying.
        otherNonce[11] ^= 1;
        EXPECT_FALSE(gcm.open(otherNonce.data(), aad, cipher, tag, opened.data()));
      }
    }
  }
}

// Ciphertext followed by the tag, as OpenSSL seals it: a reference that shares no code
// with either path.
Bytes opensslSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& text) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(text.size() + AesGcm::kTagSize);
  int n = 0;
  EXPECT_EQ(
      EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  }
  if (!text.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, text.data(), static_cast<int>(text.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + text.size(), &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, AesGcm::kTagSize, out.data() + text.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The packet protection callbacks our QUIC clients install, driven as ngtcp2 drives them:
// on GnuTLS's contexts (what every key gets while our AES-GCM is missing or turned off), or
// through AesGcm directly where the processor has it.
class PacketProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::engine::quic::setPacketProtectionCallbacks(cb_);
    AesGcm::setEnabled(false);
    ASSERT_FALSE(AesGcm::available());
  }
  void TearDown() override { AesGcm::setEnabled(true); }

  struct Sealed {
    int rv = 0;
    Bytes bytes;
  };

  // Seals with a fresh GnuTLS context, as ngtcp2 makes one for a key.
  Sealed fallbackSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& text) {
    const ngtcp2_crypto_aead aead = aeadFor(key);
    ngtcp2_crypto_aead_ctx ctx{};
    EXPECT_EQ(ngtcp2_crypto_aead_ctx_encrypt_init(&ctx, &aead, key.data(), nonce.size()), 0);
    Sealed out{0, Bytes(text.size() + AesGcm::kTagSize)};
    out.rv = cb_.encrypt(out.bytes.data(), &aead, &ctx, text.data(), text.size(), nonce.data(), nonce.size(),
                         aad.data(), aad.size());
    cb_.delete_crypto_aead_ctx(nullptr, &ctx, nullptr);
    return out;
  }

  // Opens `sealed` (ciphertext and tag) the same way; the text, or the callback's error.
  Sealed fallbackOpen(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& sealed) {
    const ngtcp2_crypto_aead aead = aeadFor(key);
    ngtcp2_crypto_aead_ctx ctx{};
    EXPECT_EQ(ngtcp2_crypto_aead_ctx_decrypt_init(&ctx, &aead, key.data(), nonce.size()), 0);
    Sealed out{0, Bytes(sealed.size() - AesGcm::kTagSize)};
    out.rv = cb_.decrypt(out.bytes.data(), &aead, &ctx, sealed.data(), sealed.size(), nonce.data(), nonce.size(),
                         aad.data(), aad.size());
    cb_.delete_crypto_aead_ctx(nullptr, &ctx, nullptr);
    return out;
  }

  static ngtcp2_crypto_aead aeadFor(const Bytes& key) {
    const auto cipher = key.size() == 16 ? GNUTLS_CIPHER_AES_128_GCM : GNUTLS_CIPHER_AES_256_GCM;
    return ngtcp2_crypto_aead{reinterpret_cast<void*>(static_cast<std::intptr_t>(cipher)), AesGcm::kTagSize};
  }

  ngtcp2_callbacks cb_{};
};

// The published AES-GCM test cases with 96-bit nonces (AES-128 and AES-256: no text, one
// zero block, four blocks, and a partial last block with additional data).
TEST_F(PacketProtection, PublishedVectorsOnBothPaths) {
  struct Vector {
    const char* name;
    const char *key, *nonce, *aad, *text, *cipher, *tag;
  };
  constexpr const char* kText4 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b391aafd255";
  constexpr const char* kText5 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39";
  const Vector vectors[] = {
      {"case 1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"case 2", "00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"case 3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "", kText4,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac9"
       "7"
       "3d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"case 4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2", kText5,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac9"
       "7"
       "3d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"case 13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"case 14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
       kText4,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
       "a"
       "bcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {"case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2", kText5,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
       "a"
       "bcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const Bytes key = fromHex(v.key), nonce = fromHex(v.nonce), aad = fromHex(v.aad), text = fromHex(v.text);
    Bytes expected = fromHex(v.cipher);
    const Bytes tag = fromHex(v.tag);
    expected.insert(expected.end(), tag.begin(), tag.end());

    EXPECT_EQ(opensslSeal(key, nonce, aad, text), expected) << "the reference itself";
    const Sealed sealed = fallbackSeal(key, nonce, aad, text);
    ASSERT_EQ(sealed.rv, 0);
    EXPECT_EQ(sealed.bytes, expected);
    const Sealed opened = fallbackOpen(key, nonce, aad, expected);
    ASSERT_EQ(opened.rv, 0);
    EXPECT_EQ(opened.bytes, text);
    Bytes forged = expected;
    forged.back() ^= 1;
    EXPECT_EQ(fallbackOpen(key, nonce, aad, forged).rv, NGTCP2_ERR_DECRYPT);

    if (AesGcm::supported()) {
      AesGcm gcm(key);
      Bytes ours(text.size() + AesGcm::kTagSize);
      gcm.seal(nonce.data(), aad, text, ours.data(), ours.data() + text.size());
      EXPECT_EQ(ours, expected);
      Bytes back(text.size());
      EXPECT_TRUE(
          gcm.open(nonce.data(), aad, {expected.data(), text.size()}, expected.data() + text.size(), back.data()));
      EXPECT_EQ(back, text);
    }
  }
}

// Random keys, nonces and texts of the packet sizes QUIC sends (and the block and step
// edges): both paths seal what OpenSSL seals and open it again.
TEST_F(PacketProtection, BothPathsMatchOpenSsl) {
  std::mt19937 rng(11);
  auto random = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  for (const std::size_t keySize : {16u, 32u}) {
    for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 192u, 193u, 1200u, 1232u, 16000u}) {
      SCOPED_TRACE(testing::Message() << "key " << keySize << ", text " << length);
      const Bytes key = random(keySize), nonce = random(AesGcm::kNonceSize), aad = random(21), text = random(length);
      const Bytes expected = opensslSeal(key, nonce, aad, text);
      const Sealed sealed = fallbackSeal(key, nonce, aad, text);
      ASSERT_EQ(sealed.rv, 0);
      EXPECT_EQ(sealed.bytes, expected);
      const Sealed opened = fallbackOpen(key, nonce, aad, expected);
      ASSERT_EQ(opened.rv, 0);
      EXPECT_EQ(opened.bytes, text);
      if (AesGcm::supported()) {
        AesGcm gcm(key);
        Bytes ours(length + AesGcm::kTagSize);
        gcm.seal(nonce.data(), aad, text, ours.data(), ours.data() + length);
        EXPECT_EQ(ours, expected);
      }
    }
  }
}

}  // namespace
