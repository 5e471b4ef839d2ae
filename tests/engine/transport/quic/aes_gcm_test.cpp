// Our AES-GCM against GnuTLS's, on the lengths where its steps and partial blocks meet.
#include "engine/transport/quic/aes_gcm.h"

#include <random>
#include <vector>

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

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
    if (!AesGcm::available()) GTEST_SKIP() << "this processor lacks VAES or VPCLMULQDQ";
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
  ASSERT_TRUE(gcm.open(nonce.data(), aad, cipher, tag.data(), opened.data()));
  EXPECT_EQ(opened, text);
}

// Both key sizes; texts around the 192-byte step and the 16-byte block, empty ones and
// a large packet; additional data of QUIC header sizes and none. Sealing matches
// GnuTLS byte for byte, opening gives the text back (also in place), and any changed
// bit of text, tag or additional data is refused.
TEST_F(AesGcmTest, MatchesGnuTlsAndRefusesChanges) {
  std::mt19937 rng(7);
  auto random = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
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
        Bytes sealed(length + AesGcm::kTagSize);
        gcm.seal(nonce.data(), aad, text, sealed.data(), sealed.data() + length);
        ASSERT_EQ(sealed, expected);

        const std::span<const std::uint8_t> cipher(expected.data(), length);
        const std::uint8_t* tag = expected.data() + length;
        Bytes opened(length);
        ASSERT_TRUE(gcm.open(nonce.data(), aad, cipher, tag, opened.data()));
        ASSERT_EQ(opened, text);
        Bytes inPlace(cipher.begin(), cipher.end());
        ASSERT_TRUE(gcm.open(nonce.data(), aad, inPlace, tag, inPlace.data()));
        ASSERT_EQ(inPlace, text);

        Bytes changed = expected;
        changed[rng() % changed.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        EXPECT_FALSE(gcm.open(nonce.data(), aad, {changed.data(), length}, changed.data() + length, opened.data()));
        if (aadLength > 0) {
          Bytes otherAad = aad;
          otherAad[rng() % aadLength] ^= 0x80;
          EXPECT_FALSE(gcm.open(nonce.data(), otherAad, cipher, tag, opened.data()));
        }
        Bytes otherNonce = nonce;
        otherNonce[11] ^= 1;
        EXPECT_FALSE(gcm.open(otherNonce.data(), aad, cipher, tag, opened.data()));
      }
    }
  }
}

}  // namespace
