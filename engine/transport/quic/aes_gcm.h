// AES-GCM for QUIC packet protection on processors with vector AES and carry-less
// multiply (VAES, VPCLMULQDQ, AVX2): twelve blocks per step in 256-bit registers, with
// one reduction of the hash per step. GnuTLS works six blocks at a time in 128-bit
// registers; this runs about 1.6 times as fast on large packets, and opening packets is
// the largest cost of a bulk download. Where the instructions are missing, callers keep
// GnuTLS (see available()), and so do all of them once it is turned off (setEnabled), which
// lets the checks of that path run on any processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define VELMORA_AES_GCM_X86 1
#endif

namespace velmora::engine::quic {

class AesGcm {
 public:
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kNonceSize = 12;

  // Whether this processor runs it (checked once) and it is not turned off: the QUIC
  // packet keys made from then on are ours.
  static bool available();
  // Whether this processor has the instructions; the methods below may run then.
  static bool supported();
  // Turns it off (or on again) for the process's connections opened from then on.
  static void setEnabled(bool enabled);

  // A 16- or 32-byte key (AES-128 or AES-256); only when available().
  explicit AesGcm(std::span<const std::uint8_t> key);
  ~AesGcm();  // wipes the key schedule
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // Decrypts `in` (ciphertext without the tag) into `out` (which may be `in`) when the
  // tag matches; false, with `out` not to be used, when it does not.
  bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
            const std::uint8_t* tag, std::uint8_t* out) const;
  // Encrypts `in` into `out` (which may be `in`) and writes the tag.
  void seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
            std::uint8_t* out, std::uint8_t* tag) const;

#if VELMORA_AES_GCM_X86
  static constexpr int kStepPairs = 6;  // block pairs per step

 private:
  __m128i roundKeys_[15];
  int rounds_ = 0;
  __m128i h_;                   // the hash key, bit-reflected
  __m256i powers_[kStepPairs];  // H^12..H^1, a pair per register, lower lane first
#endif
};

}  // namespace velmora::engine::quic
