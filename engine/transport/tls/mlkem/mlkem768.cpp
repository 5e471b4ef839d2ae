#include "engine/transport/tls/mlkem/mlkem768.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

// The transforms are written for 16-bit lanes; GCC's cheapest cost model, the default at
// -O2, leaves them scalar (about a quarter slower).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

namespace velmora::engine::tls::mlkem {
namespace {

constexpr int kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10, kDv = 4;  // eta1 = eta2 = 2
// 256 coefficients of 12 bits each.
constexpr std::size_t kPolyBytes = 384;

using Poly = std::array<std::uint16_t, kN>;
using Vec = std::array<Poly, kK>;

// Division by the constant q compiles to a multiply and shift, free of data-dependent
// timing, so plain remainders serve as the reduction.
inline std::uint16_t reduce(std::uint32_t x) { return static_cast<std::uint16_t>(x % kQ); }

// One conditional subtraction, as a mask rather than a branch.
inline std::uint16_t fold(std::uint32_t x) {
  return static_cast<std::uint16_t>(x - (kQ & -static_cast<std::uint32_t>(x >= kQ)));
}
inline std::uint16_t add(std::uint16_t a, std::uint16_t b) { return fold(static_cast<std::uint32_t>(a) + b); }
inline std::uint16_t sub(std::uint16_t a, std::uint16_t b) { return fold(static_cast<std::uint32_t>(a) + kQ - b); }
inline std::uint16_t mul(std::uint16_t a, std::uint16_t b) { return reduce(static_cast<std::uint32_t>(a) * b); }

// The running time depends on e, which is fine for the table's public exponents of at most 255; do
// not use it on secrets.
std::uint16_t powMod(std::uint32_t base, std::uint32_t e) {
  std::uint32_t r = 1;
  for (std::uint32_t i = 0; i < e; ++i) r = r * base % kQ;
  return static_cast<std::uint16_t>(r);
}

// Reverses the low seven bits: 1 becomes 64 and 6 becomes 48.
int bitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// w * x mod q for a fixed w, by Shoup's method: with w' = floor(w * 2^16 / q), the
// remainder w * x - floor(x * w' / 2^16) * q lies in [0, 2q) for any 16-bit x, so the
// whole computation fits 16-bit lanes (which the compiler vectorises) and one
// conditional subtraction finishes it.
struct Twiddle {
  std::uint16_t w = 0, shoup = 0;
};
inline Twiddle twiddle(std::uint16_t w) {
  return {w, static_cast<std::uint16_t>((static_cast<std::uint32_t>(w) << 16) / kQ)};
}
inline std::uint16_t fold16(std::uint16_t x) { return std::min(x, static_cast<std::uint16_t>(x - kQ)); }
inline std::uint16_t mulBy(std::uint16_t x, Twiddle t) {
  const auto q = static_cast<std::uint16_t>((static_cast<std::uint32_t>(x) * t.shoup) >> 16);
  return fold16(static_cast<std::uint16_t>(x * t.w - q * kQ));
}

struct Tables {
  std::array<Twiddle, 128> zetas{};
  std::array<std::uint16_t, 128> gammas{};
  Twiddle scale;  // 128^-1, after the inverse transform
  Tables() {
    for (int i = 0; i < 128; ++i) {
      zetas[i] = twiddle(powMod(17, static_cast<std::uint32_t>(bitRev7(i))));
      gammas[i] = powMod(17, static_cast<std::uint32_t>(2 * bitRev7(i) + 1));
    }
    scale = twiddle(3303);
  }
};
const Tables& tables() {
  static const Tables t;
  return t;
}

void ntt(Poly& f) {
  const auto& z = tables().zetas;
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const Twiddle zeta = z[i++];
      std::uint16_t* lo = f.data() + start;
      std::uint16_t* hi = lo + len;
      for (int j = 0; j < len; ++j) {
        const std::uint16_t t = mulBy(hi[j], zeta);
        hi[j] = fold16(static_cast<std::uint16_t>(lo[j] + kQ - t));
        lo[j] = fold16(static_cast<std::uint16_t>(lo[j] + t));
      }
    }
  }
}

void invNtt(Poly& f) {
  const auto& z = tables().zetas;
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const Twiddle zeta = z[i--];
      std::uint16_t* lo = f.data() + start;
      std::uint16_t* hi = lo + len;
      for (int j = 0; j < len; ++j) {
        const std::uint16_t t = lo[j];
        lo[j] = fold16(static_cast<std::uint16_t>(t + hi[j]));
        hi[j] = mulBy(fold16(static_cast<std::uint16_t>(hi[j] + kQ - t)), zeta);
      }
    }
  }
  const Twiddle scale = tables().scale;
  for (auto& c : f) c = mulBy(c, scale);
}

// h += f * g in the NTT domain.
void mulAcc(Poly& h, const Poly& f, const Poly& g) {
  const auto& gm = tables().gammas;
  for (int i = 0; i < 128; ++i) {
    std::uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // Each sum stays below 2^25, so one reduction per coefficient does.
    h[2 * i] = reduce(static_cast<std::uint32_t>(a0) * b0 + static_cast<std::uint32_t>(mul(a1, b1)) * gm[i] + h[2 * i]);
    h[2 * i + 1] = reduce(static_cast<std::uint32_t>(a0) * b1 + static_cast<std::uint32_t>(a1) * b0 + h[2 * i + 1]);
  }
}

enum class Hash { Sha3Bits256, Sha3Bits512, Shake128, Shake256 };

// The digests fetched once (an implicit fetch on every use costs more than a short
// hash), and a context per thread reused across calls.
void hash(Hash which, const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t outLen) {
  static EVP_MD* const mds[] = {EVP_MD_fetch(nullptr, "SHA3-256", nullptr), EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
                                EVP_MD_fetch(nullptr, "SHAKE128", nullptr), EVP_MD_fetch(nullptr, "SHAKE256", nullptr)};
  struct Ctx {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(c); }
  };
  thread_local Ctx ctx;
  EVP_DigestInit_ex(ctx.c, mds[static_cast<int>(which)], nullptr);
  EVP_DigestUpdate(ctx.c, in, n);
  if (which == Hash::Shake128 || which == Hash::Shake256) {
    EVP_DigestFinalXOF(ctx.c, out, outLen);
  } else {
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.c, out, &len);
  }
}

void H(const std::uint8_t* in, std::size_t n, std::uint8_t out[32]) { hash(Hash::Sha3Bits256, in, n, out, 32); }
void G(const std::uint8_t* in, std::size_t n, std::uint8_t out[64]) { hash(Hash::Sha3Bits512, in, n, out, 64); }

// SampleNTT over SHAKE128(rho || j || i). OpenSSL 3.0 cannot squeeze a running XOF, so
// the stream is produced in one piece, longer on the rare retry (a longer output of the
// same input starts with the shorter one).
void sampleNtt(const std::uint8_t rho[32], std::uint8_t j, std::uint8_t i, Poly& out) {
  std::uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = j;
  seed[33] = i;
  std::vector<std::uint8_t> s;
  for (std::size_t len = 168 * 6;; len *= 2) {
    s.resize(len);
    hash(Hash::Shake128, seed, sizeof seed, s.data(), len);
    int n = 0;
    for (std::size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      std::uint16_t d1 = static_cast<std::uint16_t>(s[p] | (s[p + 1] & 0x0F) << 8);
      std::uint16_t d2 = static_cast<std::uint16_t>(s[p + 1] >> 4 | s[p + 2] << 4);
      if (d1 < kQ) out[n++] = d1;
      if (d2 < kQ && n < kN) out[n++] = d2;
    }
    if (n == kN) return;
  }
}

// The centred binomial distribution with eta = 2 (the only one ML-KEM-768 uses): each
// byte gives two coefficients, (b0 + b1) - (b2 + b3) and (b4 + b5) - (b6 + b7).
void cbd2(const std::uint8_t* b, Poly& f) {
  for (int i = 0; i < kN / 2; ++i) {
    const unsigned v = b[i];
    const unsigned pairs = (v & 0x55) + ((v >> 1) & 0x55);
    const int x0 = static_cast<int>(pairs & 3), y0 = static_cast<int>((pairs >> 2) & 3);
    const int x1 = static_cast<int>((pairs >> 4) & 3), y1 = static_cast<int>((pairs >> 6) & 3);
    f[2 * i] = static_cast<std::uint16_t>(x0 - y0 + static_cast<int>(kQ * (x0 < y0)));
    f[2 * i + 1] = static_cast<std::uint16_t>(x1 - y1 + static_cast<int>(kQ * (x1 < y1)));
  }
}

void prfCbd(const std::uint8_t s[32], std::uint8_t n, Poly& f) {
  std::uint8_t in[33];
  std::memcpy(in, s, 32);
  in[32] = n;
  std::uint8_t out[64 * 2];
  hash(Hash::Shake256, in, sizeof in, out, sizeof out);
  cbd2(out, f);
}

// Byte encoding of d-bit coefficients, least significant bit first, through a bit
// accumulator rather than bit by bit.
void encode(const Poly& f, int d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint32_t>(f[i] & ((1u << d) - 1)) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void decode(const std::uint8_t* in, int d, Poly& f) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= static_cast<std::uint32_t>(*in++) << bits;
      bits += 8;
    }
    f[i] = static_cast<std::uint16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
}

// Scales to d bits with rounding, and the mask wraps the top back to 0. With d = 1, 833 to 2496
// give 1, while 3000 rounds to 2 and wraps to 0.
inline std::uint16_t compress(std::uint16_t x, int d) {
  return static_cast<std::uint16_t>((((static_cast<std::uint32_t>(x) << d) + kQ / 2) / kQ) & ((1u << d) - 1));
}
// Approximate inverse of compress; with d = 1, 0 stays 0 and 1 becomes 1665, about half of q.
inline std::uint16_t decompress(std::uint16_t y, int d) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

// The column index goes into the seed before the row index. Swapping them would give the
// transposed matrix and keys no other implementation could use.
void matrix(const std::uint8_t rho[32], std::array<Vec, kK>& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) sampleNtt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a[i][j]);
}

void pkeKeygen(const std::uint8_t d[32], std::uint8_t* ek, std::uint8_t* dkPke) {
  std::uint8_t in[33], rs[64];
  std::memcpy(in, d, 32);
  in[32] = kK;
  G(in, sizeof in, rs);
  const std::uint8_t* rho = rs;
  const std::uint8_t* sigma = rs + 32;
  std::array<Vec, kK> a;
  matrix(rho, a);
  Vec s, e;
  std::uint8_t n = 0;
  for (auto& p : s) prfCbd(sigma, n++, p);
  for (auto& p : e) prfCbd(sigma, n++, p);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) mulAcc(t, a[i][j], s[j]);
    encode(t, 12, ek + kPolyBytes * i);
    encode(s[i], 12, dkPke + kPolyBytes * i);
  }
  std::memcpy(ek + kPolyBytes * kK, rho, 32);
  OPENSSL_cleanse(rs, sizeof rs);
}

void pkeEncrypt(const std::uint8_t* ek, const std::uint8_t m[32], const std::uint8_t r[32], std::uint8_t* ct) {
  Vec t;
  for (int i = 0; i < kK; ++i) decode(ek + kPolyBytes * i, 12, t[i]);
  const std::uint8_t* rho = ek + kPolyBytes * kK;
  std::array<Vec, kK> a;
  matrix(rho, a);
  Vec y, e1;
  Poly e2;
  std::uint8_t n = 0;
  for (auto& p : y) prfCbd(r, n++, p);
  for (auto& p : e1) prfCbd(r, n++, p);
  prfCbd(r, n, e2);
  for (auto& p : y) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) mulAcc(u, a[j][i], y[j]);
    invNtt(u);
    for (int c = 0; c < kN; ++c) u[c] = compress(add(u[c], e1[i][c]), kDu);
    encode(u, kDu, ct + 32 * kDu * i);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) mulAcc(v, t[j], y[j]);
  invNtt(v);
  Poly mu;
  decode(m, 1, mu);
  for (int c = 0; c < kN; ++c) v[c] = compress(add(add(v[c], e2[c]), decompress(mu[c], 1)), kDv);
  encode(v, kDv, ct + 32 * kDu * kK);
}

void pkeDecrypt(const std::uint8_t* dkPke, const std::uint8_t* ct, std::uint8_t m[32]) {
  Vec u, s;
  for (int i = 0; i < kK; ++i) {
    decode(ct + 32 * kDu * i, kDu, u[i]);
    for (auto& c : u[i]) c = decompress(c, kDu);
    ntt(u[i]);
    decode(dkPke + kPolyBytes * i, 12, s[i]);
  }
  Poly v;
  decode(ct + 32 * kDu * kK, kDv, v);
  Poly w{};
  for (int i = 0; i < kK; ++i) mulAcc(w, s[i], u[i]);
  invNtt(w);
  // Subtracting s*u leaves the message coefficient plus small noise, and one-bit compression picks
  // the nearer value: 1700 gives 1, 3300 gives 0.
  for (int c = 0; c < kN; ++c) w[c] = compress(sub(decompress(v[c], kDv), w[c]), 1);
  encode(w, 1, m);
}

}  // namespace

// The decapsulation key is laid out as the inner secret key, the whole encapsulation key, its hash
// and z. decaps walks the same offsets, so both must change together.
KeyPair keygenFromSeed(const std::uint8_t d[32], const std::uint8_t z[32]) {
  KeyPair kp;
  pkeKeygen(d, kp.ek.data(), kp.dk.data());
  std::uint8_t* p = kp.dk.data() + kPolyBytes * kK;
  std::memcpy(p, kp.ek.data(), kEncapsulationKeySize);
  H(kp.ek.data(), kEncapsulationKeySize, p + kEncapsulationKeySize);
  std::memcpy(p + kEncapsulationKeySize + 32, z, 32);
  return kp;
}

KeyPair keygen() {
  std::uint8_t seeds[64];
  RAND_bytes(seeds, sizeof seeds);
  KeyPair kp = keygenFromSeed(seeds, seeds + 32);
  OPENSSL_cleanse(seeds, sizeof seeds);
  return kp;
}

bool encapsulateWith(const std::uint8_t* ek, const std::uint8_t m[32], std::uint8_t* ct, std::uint8_t ss[32]) {
  // Modulus check: every coefficient of the key must already be reduced.
  for (int i = 0; i < kK; ++i) {
    Poly t;
    decode(ek + kPolyBytes * i, 12, t);
    for (auto c : t)
      if (c >= kQ) return false;
  }
  // Hashing the message with the key's hash yields the shared secret in the first half of kr and
  // the encryption randomness in the second, which lets decaps repeat the encryption.
  std::uint8_t in[64], kr[64];
  std::memcpy(in, m, 32);
  H(ek, kEncapsulationKeySize, in + 32);
  G(in, sizeof in, kr);
  pkeEncrypt(ek, m, kr + 32, ct);
  std::memcpy(ss, kr, 32);
  OPENSSL_cleanse(kr, sizeof kr);
  return true;
}

bool encapsulate(const std::uint8_t* ek, std::uint8_t* ct, std::uint8_t ss[32]) {
  std::uint8_t m[32];
  RAND_bytes(m, sizeof m);
  return encapsulateWith(ek, m, ct, ss);
}

void decaps(const std::uint8_t* dk, const std::uint8_t* ct, std::uint8_t ss[32]) {
  const std::uint8_t* dkPke = dk;
  const std::uint8_t* ek = dk + kPolyBytes * kK;
  const std::uint8_t* h = ek + kEncapsulationKeySize;
  const std::uint8_t* z = h + 32;
  std::uint8_t in[64], kr[64];
  pkeDecrypt(dkPke, ct, in);
  std::memcpy(in + 32, h, 32);
  G(in, sizeof in, kr);
  std::vector<std::uint8_t> again(kCiphertextSize);
  pkeEncrypt(ek, in, kr + 32, again.data());
  std::vector<std::uint8_t> zc(32 + kCiphertextSize);
  std::memcpy(zc.data(), z, 32);
  std::memcpy(zc.data() + 32, ct, kCiphertextSize);
  std::uint8_t reject[32];
  hash(Hash::Shake256, zc.data(), zc.size(), reject, 32);
  // Constant-time choice between the real and the rejection secret.
  std::uint8_t diff = static_cast<std::uint8_t>(CRYPTO_memcmp(again.data(), ct, kCiphertextSize) != 0);
  std::uint8_t mask = static_cast<std::uint8_t>(-diff);
  for (int i = 0; i < 32; ++i) ss[i] = static_cast<std::uint8_t>((kr[i] & ~mask) | (reject[i] & mask));
  OPENSSL_cleanse(kr, sizeof kr);
  OPENSSL_cleanse(in, sizeof in);
}

}  // namespace velmora::engine::tls::mlkem
