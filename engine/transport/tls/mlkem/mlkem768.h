// ML-KEM-768 (FIPS 203), the post-quantum half of the X25519MLKEM768 key share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora::engine::tls::mlkem {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;

struct KeyPair {
  std::array<std::uint8_t, kEncapsulationKeySize> ek{};
  std::array<std::uint8_t, kDecapsulationKeySize> dk{};
};

// ML-KEM.KeyGen_internal from the seeds d and z.
KeyPair keygenFromSeed(const std::uint8_t d[32], const std::uint8_t z[32]);
// With fresh seeds from the system's random source.
KeyPair keygen();

// ML-KEM.Encaps_internal with the message m. False when ek fails the modulus check.
bool encapsulateWith(const std::uint8_t* ek, const std::uint8_t m[32], std::uint8_t* ct, std::uint8_t ss[32]);
bool encapsulate(const std::uint8_t* ek, std::uint8_t* ct, std::uint8_t ss[32]);

// ML-KEM.Decaps_internal: implicit rejection, so a bad ciphertext yields a pseudo-random
// secret rather than an error.
void decaps(const std::uint8_t* dk, const std::uint8_t* ct, std::uint8_t ss[32]);

}  // namespace velmora::engine::tls::mlkem
