#include "engine/transport/tls/crypto.h"

#include <cstring>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

namespace velmora::engine::tls {

void randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // The system's random source is gone: nothing safe can be sent.
    std::abort();
  }
}

// Any suite but the AES-256 one, unknown values included, maps to SHA-256; an unknown suite is
// turned away later, in RecordCipher::fromSecret.
const EVP_MD* suiteHash(std::uint16_t suite) { return suite == kAes256GcmSha384 ? EVP_sha384() : EVP_sha256(); }

Bytes hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

Bytes hkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  // Declared outside the if because salt becomes a view into it and must stay valid until hmac has
  // run.
  Bytes zeroSalt;
  if (salt.empty()) {
    zeroSalt.assign(static_cast<std::size_t>(EVP_MD_get_size(md)), 0);
    salt = zeroSalt;
  }
  return hmac(md, salt, ikm);
}

// Each block is an HMAC over the previous block, info and a counter that starts at 1. With SHA-256
// and length 48, two rounds give 64 bytes and the resize drops the last 16. The counter is one
// byte, so length must stay within 255 hash lengths.
Bytes hkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, std::size_t length) {
  Bytes out, t;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    Bytes block(t);
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter);
    t = hmac(md, prk, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

// Packs the output length in two bytes, then the prefixed label and the context, each behind a
// one-byte length. For label "key", length 16 and no context the info is 00 10 09, "tls13 key",
// 00. Label and context must be short enough for their one-byte lengths.
Bytes expandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  Bytes info;
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  info.push_back(static_cast<std::uint8_t>(6 + label.size()));
  const char* prefix = "tls13 ";
  info.insert(info.end(), prefix, prefix + 6);
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return hkdfExpand(md, secret, info, length);
}

Bytes deriveSecret(const EVP_MD* md, ByteView secret, std::string_view label, ByteView transcriptHash) {
  return expandLabel(md, secret, label, transcriptHash, static_cast<std::size_t>(EVP_MD_get_size(md)));
}

Transcript::Transcript() : ctx_(EVP_MD_CTX_new()) {}
Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

// Replays the buffered messages into the new digest, after which add() hashes directly. It must
// run before current() or restartWithMessageHash(), because the context has no digest until then.
void Transcript::setHash(const EVP_MD* md) {
  md_ = md;
  EVP_DigestInit_ex(ctx_, md, nullptr);
  EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
  pending_.clear();
}

void Transcript::add(ByteView message) {
  if (!md_) {
    pending_.insert(pending_.end(), message.begin(), message.end());
    return;
  }
  EVP_DigestUpdate(ctx_, message.data(), message.size());
}

Bytes Transcript::current() const {
  // Finalizing ends a digest context, so it is done on a copy and the running hash can go on
  // taking messages.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_DigestFinal_ex(copy, out.data(), &len);
  EVP_MD_CTX_free(copy);
  out.resize(len);
  return out;
}

// Collapses everything hashed so far into one synthetic message, so it has to run while the first
// ClientHello is the only message added. With SHA-256 the header is 254, 0, 0, 32, followed by the
// 32-byte hash.
void Transcript::restartWithMessageHash() {
  Bytes h = current();
  EVP_DigestInit_ex(ctx_, md_, nullptr);
  std::uint8_t head[4] = {254, 0, 0, static_cast<std::uint8_t>(h.size())};
  EVP_DigestUpdate(ctx_, head, 4);
  EVP_DigestUpdate(ctx_, h.data(), h.size());
}

RecordCipher::~RecordCipher() { EVP_CIPHER_CTX_free(ctx_); }
// The source is left with a null context, so its destructor frees nothing and valid() turns false.
// The sequence number moves along, so the new owner continues with the next unused nonce.
RecordCipher::RecordCipher(RecordCipher&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), cipher_(o.cipher_), iv_(o.iv_), seq_(o.seq_) {}
RecordCipher& RecordCipher::operator=(RecordCipher&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    cipher_ = o.cipher_;
    iv_ = o.iv_;
    seq_ = o.seq_;
  }
  return *this;
}

Result<RecordCipher> RecordCipher::fromSecret(std::uint16_t suite, ByteView secret) {
  const EVP_MD* md = suiteHash(suite);
  RecordCipher rc;
  std::size_t keyLen;
  switch (suite) {
    case kAes128GcmSha256:
      rc.cipher_ = EVP_aes_128_gcm();
      keyLen = 16;
      break;
    case kAes256GcmSha384:
      rc.cipher_ = EVP_aes_256_gcm();
      keyLen = 32;
      break;
    case kChacha20Poly1305Sha256:
      rc.cipher_ = EVP_chacha20_poly1305();
      keyLen = 32;
      break;
    default: return failf("tls: unsupported cipher suite {:04x}", suite);
  }
  Bytes key = expandLabel(md, secret, "key", {}, keyLen);
  Bytes iv = expandLabel(md, secret, "iv", {}, 12);
  std::memcpy(rc.iv_.data(), iv.data(), 12);
  rc.ctx_ = EVP_CIPHER_CTX_new();
  // The key stays set up; each record only supplies its nonce.
  if (EVP_CipherInit_ex(rc.ctx_, rc.cipher_, nullptr, key.data(), nullptr, -1) != 1)
    return fail("tls: cipher setup failed");
  return rc;
}

// XORs the big-endian sequence number into the last eight IV bytes. For seq_ 258 (0x0102), out[11]
// is XORed with 2 and out[10] with 1; the first four bytes never change. A repeated number under
// one key would repeat a nonce, which breaks both AEADs.
void RecordCipher::nonce(std::uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
}

// Appends to out, so several records can be gathered in one buffer. Content of 100 bytes gives len
// 117 (one type byte, 16 tag bytes) and 122 bytes in total. content must not point into out, since
// the resize may move it.
void RecordCipher::seal(std::uint8_t type, ByteView content, Bytes& out) {
  std::size_t len = content.size() + 1 + 16;
  std::size_t at = out.size();
  out.resize(at + 5 + len);
  std::uint8_t* rec = out.data() + at;
  rec[0] = 23;
  rec[1] = 3;
  rec[2] = 3;
  rec[3] = static_cast<std::uint8_t>(len >> 8);
  rec[4] = static_cast<std::uint8_t>(len);
  std::memcpy(rec + 5, content.data(), content.size());
  rec[5 + content.size()] = type;
  std::uint8_t n[12];
  nonce(n);
  int outl = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 1);
  // A null output pointer feeds the header in as associated data, so it must be complete by now:
  // the tag covers its length bytes too.
  EVP_CipherUpdate(ctx_, nullptr, &outl, rec, 5);
  EVP_CipherUpdate(ctx_, rec + 5, &outl, rec + 5, static_cast<int>(content.size() + 1));
  EVP_CipherFinal_ex(ctx_, rec + 5 + content.size() + 1, &outl);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, rec + 5 + content.size() + 1);
  ++seq_;
}

Result<std::uint8_t> RecordCipher::open(Bytes& record) {
  if (record.size() < 5 + 17) return fail("tls: record too short");
  std::size_t ctLen = record.size() - 5 - 16;
  std::uint8_t n[12];
  nonce(n);
  int outl = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 0);
  EVP_CipherUpdate(ctx_, nullptr, &outl, record.data(), 5);
  EVP_CipherUpdate(ctx_, record.data() + 5, &outl, record.data() + 5, static_cast<int>(ctLen));
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, record.data() + 5 + ctLen);
  if (EVP_CipherFinal_ex(ctx_, record.data() + 5 + ctLen, &outl) != 1)
    return fail("tls: bad record authentication tag");
  ++seq_;
  // Strip the header in front and the zero padding behind the content type.
  std::size_t end = 5 + ctLen;
  while (end > 5 && record[end - 1] == 0) --end;
  if (end == 5) return fail("tls: record without content type");
  std::uint8_t type = record[end - 1];
  record.erase(record.begin() + static_cast<std::ptrdiff_t>(end - 1), record.end());
  record.erase(record.begin(), record.begin() + 5);
  return type;
}

namespace {

// libsodium's X25519 takes half the time of OpenSSL's, whose every use also builds two
// key objects through its provider look-ups.
void sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace

X25519Key x25519Generate() {
  sodiumReady();
  X25519Key k;
  randomBytes(k.priv);
  crypto_scalarmult_curve25519_base(k.pub.data(), k.priv.data());
  return k;
}

Result<std::array<std::uint8_t, 32>> x25519(ByteView priv, ByteView peerPub) {
  if (priv.size() != 32 || peerPub.size() != 32) return fail("x25519: bad key length");
  sodiumReady();
  std::array<std::uint8_t, 32> out{};
  // Fails on a low-order point, whose result would be all zeros.
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), peerPub.data()) != 0)
    return fail("x25519: key agreement failed");
  return out;
}

// No lengths are passed for key and nonce, so the caller must supply exactly 32 and 12 bytes.
Bytes aes256GcmSeal(ByteView key, ByteView nonce, ByteView pt, ByteView aad) {
  Bytes out(pt.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int outl = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(c, nullptr, &outl, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c, out.data(), &outl, pt.data(), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(c, out.data() + pt.size(), &outl);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

Result<Bytes> aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  if (sealed.size() < 16) return fail("aes-gcm: input too short");
  Bytes out(sealed.size() - 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int outl = 0;
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_DecryptUpdate(c, nullptr, &outl, aad.data(), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(c, out.data(), &outl, sealed.data(), static_cast<int>(out.size()));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + out.size()));
  // The plaintext is handed out only after this call has confirmed the tag.
  int ok = EVP_DecryptFinal_ex(c, out.data() + out.size(), &outl);
  EVP_CIPHER_CTX_free(c);
  if (ok != 1) return fail("aes-gcm: authentication failed");
  return out;
}

}  // namespace velmora::engine::tls
