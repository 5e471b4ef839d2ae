/*
 * Encrypts and authenticates packets with AES-GCM, doing the counter mode and the hash of the
 * ciphertext in one pass. The constructor expands the key and precomputes powers of the hash key;
 * open() and seal() then share one path: hash the associated data, run cryptAndHash() over the
 * payload, and close the hash into a tag. Full steps of twelve blocks are summed unreduced and
 * reduced once, and what remains goes block by block. Both calls leave the object unchanged, so
 * the nonce is the caller's to vary for each packet under a key.
 */
#include "engine/transport/quic/aes_gcm.h"

#include <atomic>
#include <cstring>

#if VELMORA_AES_GCM_X86
#include <cpuid.h>
#endif

#include <sodium.h>

namespace velmora::engine::quic {

namespace {
// Relaxed access is enough: the switch stands alone and no other data is published through it.
std::atomic<bool> enabled{true};
}  // namespace

bool AesGcm::available() { return enabled.load(std::memory_order_relaxed) && supported(); }

void AesGcm::setEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

#if VELMORA_AES_GCM_X86

// Everything here runs only once available() said yes.
#define VELMORA_VAES __attribute__((target("aes,pclmul,avx2,vaes,vpclmulqdq")))

namespace {

// The hash works on bit-reflected blocks: a block's bytes reversed.
VELMORA_VAES inline __m128i reverseMask() { return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

// Three shift-and-XOR rounds turn the words w0, w1, w2, w3 into w0, w0^w1, w0^w1^w2 and
// w0^w1^w2^w3, the running XOR the key schedule needs; word is then added to each of them.
VELMORA_VAES inline __m128i expandKey(__m128i key, __m128i word) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, word);
}

// 256-bit carry-less products, summed into lo, mid (the two cross terms) and hi.
VELMORA_VAES inline void multiply(__m128i a, __m128i b, __m128i& lo, __m128i& mid, __m128i& hi) {
  // Nothing is reduced here. Reduction is linear over XOR, so many products can be summed into the
  // same three values and reduced together.
  lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
  hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
  mid = _mm_xor_si128(mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
}

// The two 128-bit lanes are separate products with separate sums; foldLanes() joins them before
// the reduction.
VELMORA_VAES inline void multiply(__m256i a, __m256i b, __m256i& lo, __m256i& mid, __m256i& hi) {
  lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(a, b, 0x00));
  hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(a, b, 0x11));
  mid = _mm256_xor_si256(mid,
                         _mm256_xor_si256(_mm256_clmulepi64_epi128(a, b, 0x10), _mm256_clmulepi64_epi128(a, b, 0x01)));
}

// The product shifted left by one bit (the reflection) and reduced modulo
// x^128 + x^7 + x^2 + x + 1.
VELMORA_VAES inline __m128i reduce(__m128i lo, __m128i mid, __m128i hi) {
  // The cross terms straddle the middle: their low half belongs to the top of lo, their high half
  // to the bottom of hi.
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  // The shift works on 32-bit lanes, so each lane's top bit is saved and moved to the next lane;
  // the one leaving lo goes into hi through across.
  __m128i carryLo = _mm_srli_epi32(lo, 31), carryHi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i across = _mm_srli_si128(carryLo, 12);
  carryHi = _mm_slli_si128(carryHi, 4);
  carryLo = _mm_slli_si128(carryLo, 4);
  lo = _mm_or_si128(lo, carryLo);
  hi = _mm_or_si128(_mm_or_si128(hi, carryHi), across);
  // The left shifts by 31, 30 and 25 collect the bits that the right shifts by 1, 2 and 7 below
  // push out of a 32-bit lane. Part of them has to be folded into lo before those right shifts
  // read it.
  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i b = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i c = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  c = _mm_xor_si128(c, b);
  return _mm_xor_si128(hi, _mm_xor_si128(lo, c));
}

VELMORA_VAES inline __m128i multiplyReduce(__m128i a, __m128i b) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  multiply(a, b, lo, mid, hi);
  return reduce(lo, mid, hi);
}

VELMORA_VAES inline __m128i foldLanes(__m256i v) {
  return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Needs n of at most 16. The copy avoids reading past the input, and the zero fill is the padding
// GCM prescribes for a short block.
VELMORA_VAES inline __m128i loadPartial(const std::uint8_t* p, std::size_t n) {
  alignas(16) std::uint8_t block[16] = {};
  std::memcpy(block, p, n);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(block));
}

VELMORA_VAES inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Borrows the round keys; keys must hold rounds + 1 entries, since keys[rounds] is used for the
// last round.
struct Schedule {
  const __m128i* keys;
  int rounds;
};

VELMORA_VAES inline __m128i encryptBlock(Schedule s, __m128i block) {
  block = _mm_xor_si128(block, s.keys[0]);
  for (int r = 1; r < s.rounds; ++r) block = _mm_aesenc_si128(block, s.keys[r]);
  return _mm_aesenclast_si128(block, s.keys[s.rounds]);
}

// 20 bytes make one full block and one of 4 bytes padded with zeros. With no bytes, acc comes back
// unchanged.
VELMORA_VAES inline __m128i hashBytes(__m128i acc, __m128i h, const std::uint8_t* p, std::size_t n) {
  for (; n >= 16; p += 16, n -= 16)
    acc = multiplyReduce(_mm_xor_si128(acc, _mm_shuffle_epi8(load(p), reverseMask())), h);
  if (n > 0) acc = multiplyReduce(_mm_xor_si128(acc, _mm_shuffle_epi8(loadPartial(p, n), reverseMask())), h);
  return acc;
}

// Counter mode from block counter 2 and the hash of the ciphertext, which is `in` when
// decrypting and `out` when encrypting. `counter` is J0 reflected: its 32-bit counter is
// the low lane's low word, so a plain add increments it (modulo 2^32, as GCM wants).
template <bool Decrypt>
VELMORA_VAES __m128i cryptAndHash(Schedule s, const __m256i* powers, __m128i h, __m128i counter, __m128i acc,
                                  const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  constexpr int kPairs = AesGcm::kStepPairs;
  const __m256i reverse = _mm256_broadcastsi128_si256(reverseMask());
  // J0 carries counter 1, so the lower lane starts at 2 and the upper at 3; adding two to both
  // lanes moves on to 4 and 5.
  __m256i ctr = _mm256_add_epi32(_mm256_broadcastsi128_si256(counter), _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 1));
  const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
  // A step takes 192 bytes. A payload of 1200 makes six steps (1152 bytes) and leaves 48, three
  // blocks for the loop after this one.
  for (; len >= 32 * kPairs; in += 32 * kPairs, out += 32 * kPairs, len -= 32 * kPairs) {
    __m256i blocks[kPairs], text[kPairs];
    __m256i key = _mm256_broadcastsi128_si256(s.keys[0]);
#pragma GCC unroll 8
    for (int j = 0; j < kPairs; ++j) {
      blocks[j] = _mm256_xor_si256(_mm256_shuffle_epi8(ctr, reverse), key);
      ctr = _mm256_add_epi32(ctr, two);
    }
    __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
    if constexpr (Decrypt) {
#pragma GCC unroll 8
      for (int j = 0; j < kPairs; ++j) {
        // The ciphertext is kept in text until the XOR below, so writing over the input in place
        // does no harm.
        text[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
        __m256i x = _mm256_shuffle_epi8(text[j], reverse);
        // The hash so far joins just the first block of the step; the upper lane is zero-extended,
        // so the second block stays as it is. The first block is then multiplied by H^12 and the
        // last by H^1, which equals twelve single steps.
        if (j == 0) x = _mm256_xor_si256(x, _mm256_zextsi128_si256(acc));
        multiply(x, powers[j], lo, mid, hi);
      }
    }
    for (int r = 1; r < s.rounds; ++r) {
      key = _mm256_broadcastsi128_si256(s.keys[r]);
#pragma GCC unroll 8
      for (int j = 0; j < kPairs; ++j) blocks[j] = _mm256_aesenc_epi128(blocks[j], key);
    }
    key = _mm256_broadcastsi128_si256(s.keys[s.rounds]);
#pragma GCC unroll 8
    for (int j = 0; j < kPairs; ++j) blocks[j] = _mm256_aesenclast_epi128(blocks[j], key);
    if constexpr (Decrypt) {
#pragma GCC unroll 8
      for (int j = 0; j < kPairs; ++j)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm256_xor_si256(blocks[j], text[j]));
    } else {
#pragma GCC unroll 8
      for (int j = 0; j < kPairs; ++j) {
        // When encrypting, the hash has to wait for this XOR, because it covers the ciphertext and
        // not the input.
        text[j] = _mm256_xor_si256(blocks[j], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), text[j]);
        __m256i x = _mm256_shuffle_epi8(text[j], reverse);
        if (j == 0) x = _mm256_xor_si256(x, _mm256_zextsi128_si256(acc));
        multiply(x, powers[j], lo, mid, hi);
      }
    }
    acc = reduce(foldLanes(lo), foldLanes(mid), foldLanes(hi));
  }
  // The rest a block at a time; the last one may be partial.
  __m128i ctr1 = _mm256_castsi256_si128(ctr);
  // The lower lane of ctr already holds the next unused counter, whether or not a full step ran.
  const __m128i one = _mm_set_epi32(0, 0, 0, 1);
  while (len > 0) {
    const std::size_t n = len < 16 ? len : 16;
    const __m128i stream = encryptBlock(s, _mm_shuffle_epi8(ctr1, reverseMask()));
    ctr1 = _mm_add_epi32(ctr1, one);
    const __m128i x = n == 16 ? load(in) : loadPartial(in, n);
    const __m128i y = _mm_xor_si128(x, stream);
    alignas(16) std::uint8_t block[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(block), y);
    std::memcpy(out, block, n);
    // For a short block y also holds leftover keystream: with n = 5, its last 11 bytes are not
    // ciphertext. Reloading the 5 bytes written to out gives the zero padding the hash needs. When
    // decrypting, x was read before out was written, so in-place use works.
    const __m128i cipher = Decrypt ? x : (n == 16 ? y : loadPartial(out, n));
    acc = multiplyReduce(_mm_xor_si128(acc, _mm_shuffle_epi8(cipher, reverseMask())), h);
    in += n, out += n, len -= n;
  }
  return acc;
}

VELMORA_VAES inline __m128i firstCounter(const std::uint8_t* nonce) {
  alignas(16) std::uint8_t block[16];
  std::memcpy(block, nonce, AesGcm::kNonceSize);
  // The last four bytes are the block counter, big-endian, starting at 1.
  block[12] = 0, block[13] = 0, block[14] = 0, block[15] = 1;
  return _mm_load_si128(reinterpret_cast<const __m128i*>(block));
}

// The tag: the hash closed with the bit lengths, masked with the first counter block.
VELMORA_VAES inline __m128i tagOf(Schedule s, __m128i h, __m128i acc, __m128i j0, std::size_t aadLen, std::size_t len) {
  // Already in reflected order, so no shuffle: the associated data's length sits in the high half.
  // 20 and 1200 bytes become 160 and 9600 bits.
  const __m128i lengths = _mm_set_epi64x(static_cast<long long>(aadLen * 8), static_cast<long long>(len * 8));
  acc = multiplyReduce(_mm_xor_si128(acc, lengths), h);
  // The mask uses counter 1 while the payload starts at 2, so its keystream block is not shared
  // with the data.
  return _mm_xor_si128(_mm_shuffle_epi8(acc, reverseMask()), encryptBlock(s, j0));
}

}  // namespace

// Read from cpuid itself: not every compiler's __builtin_cpu_supports knows "vaes", and the
// operating system must also save the 256-bit registers (OSXSAVE and XCR0's SSE and AVX bits).
bool AesGcm::supported() {
  // A static local is initialised once, even when several threads arrive together.
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool aes = (c >> 25) & 1, pclmul = (c >> 1) & 1, osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
    // Has to come before xgetbv, which faults when the system has not enabled OSXSAVE.
    if (!aes || !pclmul || !osxsave || !avx) return false;
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 0x6) != 0x6) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool avx2 = (b >> 5) & 1, vaes = (c >> 9) & 1, vpclmulqdq = (c >> 10) & 1;
    return avx2 && vaes && vpclmulqdq;
  }();
  return yes;
}

// The key schedule and the hash key's powers (a constructor cannot take the target
// attribute).
static VELMORA_VAES void prepare(std::span<const std::uint8_t> key, __m128i* k, int& rounds, __m128i& h,
                                 __m256i* powers) {
  // The round constant of aeskeygenassist has to be an immediate, hence the macros.
  if (key.size() == 16) {
    rounds = 10;
    k[0] = load(key.data());
#define VELMORA_ROUND(i, rcon) \
  k[i] = expandKey(k[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i - 1], rcon), 0xff))
    VELMORA_ROUND(1, 0x01);
    VELMORA_ROUND(2, 0x02);
    VELMORA_ROUND(3, 0x04);
    VELMORA_ROUND(4, 0x08);
    VELMORA_ROUND(5, 0x10);
    VELMORA_ROUND(6, 0x20);
    VELMORA_ROUND(7, 0x40);
    VELMORA_ROUND(8, 0x80);
    VELMORA_ROUND(9, 0x1b);
    VELMORA_ROUND(10, 0x36);
#undef VELMORA_ROUND
  } else {
    // Any size other than 16 lands here and 32 bytes are read, so the caller must pass one of the
    // two sizes.
    rounds = 14;
    k[0] = load(key.data());
    k[1] = load(key.data() + 16);
    // Each pair: the rotated, substituted word with the round constant, then the plain
    // substituted word.
#define VELMORA_ROUNDS(i, rcon)                                                                   \
  k[i] = expandKey(k[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i - 1], rcon), 0xff)); \
  if (i < 14) k[i + 1] = expandKey(k[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i], 0), 0xaa))
    VELMORA_ROUNDS(2, 0x01);
    VELMORA_ROUNDS(4, 0x02);
    VELMORA_ROUNDS(6, 0x04);
    VELMORA_ROUNDS(8, 0x08);
    VELMORA_ROUNDS(10, 0x10);
    VELMORA_ROUNDS(12, 0x20);
    // Here i is 14, so the macro's second half is skipped: k[14] is the last entry and k[15] would
    // lie outside roundKeys_.
    VELMORA_ROUNDS(14, 0x40);
#undef VELMORA_ROUNDS
  }
  const Schedule s{k, rounds};
  // GCM's hash key is the encryption of a zero block, stored reflected like the other hash values.
  h = _mm_shuffle_epi8(encryptBlock(s, _mm_setzero_si128()), reverseMask());
  constexpr int kBlocks = 2 * AesGcm::kStepPairs;
  __m128i power[kBlocks + 1];
  // The index is the exponent. The pairs below run from H^12 and H^11 in powers[0] to H^2 and H^1
  // in powers[5].
  power[1] = h;
  for (int i = 2; i <= kBlocks; ++i) power[i] = multiplyReduce(power[i - 1], h);
  // The first block of a step is multiplied by the highest power.
  for (int j = 0; j < AesGcm::kStepPairs; ++j)
    powers[j] = _mm256_set_m128i(power[kBlocks - 1 - 2 * j], power[kBlocks - 2 * j]);
}

AesGcm::AesGcm(std::span<const std::uint8_t> key) { prepare(key, roundKeys_, rounds_, h_, powers_); }

VELMORA_VAES bool AesGcm::open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
                               std::span<const std::uint8_t> in, const std::uint8_t* tag, std::uint8_t* out) const {
  const Schedule s{roundKeys_, rounds_};
  const __m128i j0 = firstCounter(nonce);
  __m128i acc = hashBytes(_mm_setzero_si128(), h_, aad.data(), aad.size());
  // Plaintext reaches out before the tag is compared, so on false the buffer already holds
  // unauthenticated bytes the caller must discard.
  acc = cryptAndHash<true>(s, powers_, h_, _mm_shuffle_epi8(j0, reverseMask()), acc, in.data(), in.size(), out);
  const __m128i diff = _mm_xor_si128(tagOf(s, h_, acc, j0, aad.size(), in.size()), load(tag));
  // Tests the 16 bytes together, without stopping at the first difference, so timing does not show
  // how much of a tag matched.
  return _mm_testz_si128(diff, diff) != 0;
}

VELMORA_VAES void AesGcm::seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
                               std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t* tag) const {
  const Schedule s{roundKeys_, rounds_};
  const __m128i j0 = firstCounter(nonce);
  __m128i acc = hashBytes(_mm_setzero_si128(), h_, aad.data(), aad.size());
  acc = cryptAndHash<false>(s, powers_, h_, _mm_shuffle_epi8(j0, reverseMask()), acc, in.data(), in.size(), out);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), tagOf(s, h_, acc, j0, aad.size(), in.size()));
}

#else

// available() is then false too, whatever setEnabled() was given, so callers stay with their other
// implementation.
bool AesGcm::supported() { return false; }
AesGcm::AesGcm(std::span<const std::uint8_t>) {}
bool AesGcm::open(const std::uint8_t*, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                  const std::uint8_t*, std::uint8_t*) const {
  return false;
}
void AesGcm::seal(const std::uint8_t*, std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::uint8_t*,
                  std::uint8_t*) const {}

#endif

// sodium_memzero() is not optimised away as a plain memset before the end of an object may be. It
// clears the whole object, hash key and powers included, which works because the members are plain
// data.
AesGcm::~AesGcm() { sodium_memzero(this, sizeof *this); }

}  // namespace velmora::engine::quic
