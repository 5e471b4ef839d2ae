/*
 * Removes header protection and AEAD encryption from short-header QUIC packets, then offers the
 * plaintext to ngtcp2 through its decrypt callback. For a batch, prepare() sizes the plaintext
 * buffer, and openPacket() runs OpenKeys::open on each datagram and records where its plaintext
 * lies and under which header and nonce it opened. The connection's thread names the current
 * packet with setPreopened(), and decryptPreopened() copies the plaintext if everything matches. A
 * packet that fails to open here is still decrypted by ngtcp2, so a failure costs time but not
 * data.
 */
#include "engine/transport/hysteria2/packet_opener.h"

#include <algorithm>
#include <cstring>

namespace velmora::engine::hysteria2 {
namespace {

// The sample starts 4 bytes after the start of the packet number, as if that number had its full
// length, because the real length is still masked.
constexpr std::size_t kSampleLength = 16;
constexpr std::size_t kMaxPacketNumberLength = 4;
constexpr int kStaleAfterFailures = 8;
constexpr std::uint8_t kZeroIv[16] = {};

// One slot per thread, so setPreopened and the callback must run on the same thread. It holds
// pointers only: the batch must stay alive and unchanged until the slot is cleared.
thread_local Preopened tPreopened;

// The full packet number from its `length`-byte truncation, nearest to the one after
// `largest` (RFC 9000, appendix A.3).
std::int64_t decodePacketNumber(std::int64_t largest, std::uint64_t truncated, std::size_t length) {
  // With largest 510 and the single byte 2, expected is 511 and the candidate 256 + 2 = 258. That
  // is at or below 511 - 128 = 383, so one window is added, giving 514.
  const std::int64_t expected = largest + 1;
  const std::int64_t window = std::int64_t{1} << (length * 8);
  const std::int64_t half = window / 2;
  const std::int64_t candidate = (expected & ~(window - 1)) | static_cast<std::int64_t>(truncated);
  if (candidate <= expected - half && candidate < (std::int64_t{1} << 62) - window) return candidate + window;
  if (candidate > expected + half && candidate >= window) return candidate - window;
  return candidate;
}

}  // namespace

std::unique_ptr<OpenKeys> OpenKeys::create(const ngtcp2_crypto_ctx& ctx, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> iv, std::span<const std::uint8_t> hp,
                                           std::size_t cidLength) {
  const auto cipher = static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<std::intptr_t>(ctx.aead.native_handle));
  const auto hpCipher = static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<std::intptr_t>(ctx.hp.native_handle));
  // Doubles as the support flag: any pairing other than the two below leaves it 0 and create()
  // returns nullptr.
  std::size_t hpLength = 0;
  if (cipher == GNUTLS_CIPHER_AES_128_GCM && hpCipher == GNUTLS_CIPHER_AES_128_CBC) hpLength = 16;
  if (cipher == GNUTLS_CIPHER_AES_256_GCM && hpCipher == GNUTLS_CIPHER_AES_256_CBC) hpLength = 32;
  const std::size_t keyLength = ngtcp2_crypto_aead_keylen(&ctx.aead);
  const std::size_t ivLength = ngtcp2_crypto_packet_protection_ivlen(&ctx.aead);
  // The nonce step XORs 8 bytes into the end of the IV, hence at least 8, and iv_ holds 16. The
  // connection ID limit keeps flags, ID and a 4-byte packet number within the 32-byte header
  // array.
  if (hpLength == 0 || key.size() < keyLength || hp.size() < hpLength || iv.size() < ivLength || ivLength < 8 ||
      ivLength > 16 || cidLength > NGTCP2_MAX_CIDLEN)
    return nullptr;
  std::unique_ptr<OpenKeys> keys(new OpenKeys);
  keys->aead_ = ctx.aead;
  if (ngtcp2_crypto_aead_ctx_decrypt_init(&keys->aeadCtx_, &keys->aead_, key.data(), ivLength) != 0) return nullptr;
  gnutls_datum_t hpKey{const_cast<unsigned char*>(hp.data()), static_cast<unsigned>(hpLength)};
  gnutls_datum_t zero{const_cast<unsigned char*>(kZeroIv), sizeof(kZeroIv)};
  if (gnutls_cipher_init(&keys->hp_, hpCipher, &hpKey, &zero) != 0) {
    // Keeps the destructor from closing a handle that was never opened.
    keys->hp_ = nullptr;
    return nullptr;
  }
  std::copy_n(iv.begin(), ivLength, keys->iv_.begin());
  keys->ivLength_ = ivLength;
  keys->cidLength_ = cidLength;
  return keys;
}

OpenKeys::~OpenKeys() {
  ngtcp2_crypto_aead_ctx_free(&aeadCtx_);
  if (hp_) gnutls_cipher_deinit(hp_);
}

bool OpenKeys::open(std::span<const std::uint8_t> packet, std::uint8_t* plain, Opened& out) {
  // Only a success resets the count, so once the limit is reached this object opens nothing more
  // and stale keys stop costing a decryption per packet.
  if (failures_ >= kStaleAfterFailures) return false;
  // The flags byte and the connection ID come first. With an 8-byte ID the number starts at 9, and
  // a packet needs at least 9 + 4 + 16 = 29 bytes.
  const std::size_t pnOffset = 1 + cidLength_;
  // A short header (its fixed bit may be greased) with room for the sample.
  if (packet.size() < pnOffset + kMaxPacketNumberLength + kSampleLength || (packet[0] & 0x80) != 0) return false;
  // Header protection: one AES block of the sample (CBC from a zero IV is that block).
  std::array<std::uint8_t, kSampleLength> mask;
  // CBC chains from the previous block, so without this reset the mask would depend on the packet
  // before.
  gnutls_cipher_set_iv(hp_, const_cast<std::uint8_t*>(kZeroIv), sizeof(kZeroIv));
  if (gnutls_cipher_encrypt2(hp_, packet.data() + pnOffset + kMaxPacketNumberLength, kSampleLength, mask.data(),
                             mask.size()) != 0)
    return false;
  const std::uint8_t first = packet[0] ^ (mask[0] & 0x1f);
  if ((first & 0x04) != 0) return false;  // key phase 1: the keys after an update
  const std::size_t pnLength = (first & 0x03) + 1u;
  const std::size_t headerLength = pnOffset + pnLength;
  // Guarantees a whole tag, without which the plainLength subtraction below would wrap.
  if (packet.size() < headerLength + aead_.max_overhead) return false;
  // The clear header is rebuilt in `out` because the packet must stay protected: ngtcp2 removes
  // the protection again itself.
  out.header[0] = first;
  std::memcpy(out.header.data() + 1, packet.data() + 1, cidLength_);
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < pnLength; ++i) {
    const std::uint8_t b = packet[pnOffset + i] ^ mask[1 + i];
    out.header[pnOffset + i] = b;
    truncated = (truncated << 8) | b;
  }
  const std::int64_t pn = decodePacketNumber(largest_, truncated, pnLength);
  // The nonce is the IV with the packet number XORed into its last 8 bytes, lowest byte last; for
  // a 12-byte IV those are bytes 4 to 11.
  out.nonce = iv_;
  for (std::size_t i = 0; i < 8; ++i)
    out.nonce[ivLength_ - 1 - i] ^= static_cast<std::uint8_t>(static_cast<std::uint64_t>(pn) >> (8 * i));
  out.nonceLength = ivLength_;
  out.headerLength = headerLength;
  const std::size_t cipherLength = packet.size() - headerLength;
  if (ngtcp2_crypto_decrypt(plain, &aead_, &aeadCtx_, packet.data() + headerLength, cipherLength, out.nonce.data(),
                            ivLength_, out.header.data(), headerLength) != 0) {
    // Counts only failed decryptions; packets turned away earlier say nothing about the keys.
    ++failures_;
    return false;
  }
  failures_ = 0;
  // Moves only after the tag has verified, so a forged number cannot shift later decoding, and max
  // keeps a reordered packet from pulling it back.
  largest_ = std::max(largest_, pn);
  out.plainLength = cipherLength - aead_.max_overhead;
  return true;
}

void OpenBatch::prepare() {
  // Plaintext is never longer than its datagram, so `used` bytes suffice. Growing must happen
  // before the first packet is opened, as a resize later could move plaintext already being read.
  if (plain.size() < used) plain.resize(used);
  plainUsed = 0;
}

void OpenBatch::openPacket(std::size_t i, OpenKeys& keys, const Salamander* salamander) {
  Packet& p = packets[i];
  std::span<std::uint8_t> packet(data.data() + p.offset, p.length);
  if (salamander) {
    packet = salamander->deobfuscateInPlace(packet);
    // The payload now starts further into the same buffer, so the offset is taken again from the
    // returned span.
    p.offset = packet.empty() ? p.offset : static_cast<std::size_t>(packet.data() - data.data());
    p.length = packet.size();
    if (packet.empty()) return;
  }
  // plainUsed advances only on success, so the next packet reuses the space of a failed one.
  p.opened = keys.open(packet, plain.data() + plainUsed, p.how);
  if (!p.opened) return;
  p.plainOffset = plainUsed;
  plainUsed += p.how.plainLength;
}

void setPreopened(const Preopened& packet) { tPreopened = packet; }

int decryptPreopened(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aeadCtx,
                     const std::uint8_t* ciphertext, std::size_t ciphertextLength, const std::uint8_t* nonce,
                     std::size_t nonceLength, const std::uint8_t* aad, std::size_t aadLength) {
  const Preopened& p = tPreopened;
  // The pointer and length identify the packet; nonce and header show that ngtcp2 arrived at the
  // same packet number and flags. Lengths are compared first, which bounds both memcmp calls. A
  // cleared slot has a null `how` and falls through to the real decryption.
  if (p.how && p.ciphertext == ciphertext && p.ciphertextLength == ciphertextLength &&
      p.how->nonceLength == nonceLength && p.how->headerLength == aadLength &&
      std::memcmp(p.how->nonce.data(), nonce, nonceLength) == 0 && std::memcmp(p.how->header.data(), aad, aadLength) == 0) {
    std::memcpy(dest, p.plain, p.how->plainLength);
    return 0;
  }
  return ngtcp2_crypto_decrypt_cb(dest, aead, aeadCtx, ciphertext, ciphertextLength, nonce, nonceLength, aad, aadLength);
}

}  // namespace velmora::engine::hysteria2
