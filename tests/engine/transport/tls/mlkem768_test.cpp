// ML-KEM-768 against vectors from an independent implementation (tools/mlkem_kat.mjs).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "engine/transport/tls/mlkem/mlkem768.h"

namespace velmora::engine::tls::mlkem {
namespace {

// One known answer: hex seeds in, expected results out. Keys and ciphertext are stored as SHA3-256
// digests, shared secrets in full. flipBit is an XOR mask for the ciphertext byte at flipAt, not a
// bit index, and `rejected` is the secret expected after that change.
struct Kat {
  const char *d, *z, *m, *ekHash, *dkHash, *ctHash, *ss;
  std::size_t flipAt;
  int flipBit;
  const char* rejected;
};
const Kat kKats[] = {
#include "mlkem768_kat.inc"
};

// Testing s[i] first keeps the loop from reading past the terminator.
std::vector<std::uint8_t> unhex(const char* s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; s[i] && s[i + 1]; i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s + i, 2), nullptr, 16)));
  return out;
}

// Lower case matters, since the result is compared as text with the table.
std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

std::string sha3(const std::uint8_t* p, std::size_t n) {
  std::uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(p, n, md, &len, EVP_sha3_256(), nullptr);
  return hex(md, 32);
}

TEST(MlKem768, MatchesKnownAnswers) {
  for (const auto& k : kKats) {
    auto d = unhex(k.d), z = unhex(k.z), m = unhex(k.m);
    // Fixed seeds replace the random source here and in encapsulateWith, so every output can be
    // compared with the table.
    KeyPair kp = keygenFromSeed(d.data(), z.data());
    EXPECT_EQ(sha3(kp.ek.data(), kp.ek.size()), k.ekHash);
    EXPECT_EQ(sha3(kp.dk.data(), kp.dk.size()), k.dkHash);
    std::vector<std::uint8_t> ct(kCiphertextSize);
    std::uint8_t ss[32], back[32];
    ASSERT_TRUE(encapsulateWith(kp.ek.data(), m.data(), ct.data(), ss));
    EXPECT_EQ(sha3(ct.data(), ct.size()), k.ctHash);
    EXPECT_EQ(hex(ss, 32), k.ss);
    decaps(kp.dk.data(), ct.data(), back);
    EXPECT_EQ(hex(back, 32), k.ss);
    // A tampered ciphertext gets the implicit-rejection secret, not an error.
    ct[k.flipAt] ^= static_cast<std::uint8_t>(k.flipBit);
    decaps(kp.dk.data(), ct.data(), back);
    EXPECT_EQ(hex(back, 32), k.rejected);
  }
}

TEST(MlKem768, RandomKeysAgreeAndUnreducedKeysAreRefused) {
  KeyPair kp = keygen();
  std::vector<std::uint8_t> ct(kCiphertextSize);
  std::uint8_t ss[32], back[32];
  ASSERT_TRUE(encapsulate(kp.ek.data(), ct.data(), ss));
  decaps(kp.dk.data(), ct.data(), back);
  EXPECT_EQ(hex(ss, 32), hex(back, 32));
  // A coefficient of 4095 (>= q) fails the modulus check.
  auto ek = kp.ek;
  // Coefficients are packed as 12 bits, low byte first: 0xFF and the low half of ek[1] give 0xFFF
  // = 4095, while q is 3329. The OR keeps the upper half, which belongs to the next coefficient.
  ek[0] = 0xFF;
  ek[1] |= 0x0F;
  EXPECT_FALSE(encapsulate(ek.data(), ct.data(), ss));
}

}  // namespace
}  // namespace velmora::engine::tls::mlkem
