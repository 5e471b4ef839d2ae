// Opening the server's 1-RTT packets ahead of ngtcp2, on a thread other than the
// connection's: header protection comes off a copy of the header, and the payload is
// decrypted into a batch of its own. The connection's thread then runs ngtcp2 on the
// packets as they came, and its decrypt callback hands over the plaintext opened for a
// packet when ngtcp2 asks for that same ciphertext under that same nonce; any packet
// that was not opened, or opened under another guess of its number or keys, ngtcp2
// opens itself as usual. The AEAD work, most of a busy connection's, so runs beside it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "engine/transport/hysteria2/protocol.h"

namespace velmora::engine::hysteria2 {

// The 1-RTT receive keys of one connection, with contexts of their own: only the opening
// thread uses them once made.
class OpenKeys {
 public:
  // From what the TLS stack handed ngtcp2 for the 1-RTT receive direction; nullptr for a
  // cipher suite this does not open (only the AES-GCM ones).
  static std::unique_ptr<OpenKeys> create(const ngtcp2_crypto_ctx& ctx, std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> iv, std::span<const std::uint8_t> hp,
                                          std::size_t cidLength);
  ~OpenKeys();
  OpenKeys(const OpenKeys&) = delete;
  OpenKeys& operator=(const OpenKeys&) = delete;

  struct Opened {
    std::size_t headerLength = 0;  // the ciphertext follows the header
    std::size_t plainLength = 0;
    std::array<std::uint8_t, 16> nonce{};
    std::size_t nonceLength = 0;
    std::array<std::uint8_t, 32> header{};  // unprotected: the AEAD's associated data
  };
  // Opens one datagram, leaving it as it is: `plain` receives the payload (room for the
  // datagram's size). False when it is not a short-header packet that opens under these
  // keys (a long header, another key phase, a failed tag).
  bool open(std::span<const std::uint8_t> packet, std::uint8_t* plain, Opened& out);

 private:
  OpenKeys() = default;
  ngtcp2_crypto_aead aead_{};
  ngtcp2_crypto_aead_ctx aeadCtx_{};
  gnutls_cipher_hd_t hp_ = nullptr;
  std::array<std::uint8_t, 16> iv_{};
  std::size_t ivLength_ = 0;
  std::size_t cidLength_ = 0;
  std::int64_t largest_ = -1;  // the largest packet number opened so far
  int failures_ = 0;           // in a row; past a few the keys are taken as stale
};

// Datagrams read in one go, opened together on the opening thread.
struct OpenBatch {
  struct Packet {
    std::size_t offset = 0;  // into data, after any Salamander salt
    std::size_t length = 0;  // 0: dropped (too short to deobfuscate)
    std::size_t plainOffset = 0;
    bool opened = false;
    OpenKeys::Opened how;
  };
  std::vector<std::uint8_t> data;
  std::size_t used = 0;
  std::vector<Packet> packets;
  std::vector<std::uint8_t> plain;
  std::size_t plainUsed = 0;
  std::size_t read = 0;  // packets the connection has read so far (on its thread only)

  void clear() {
    used = plainUsed = read = 0;
    packets.clear();
  }
  // On the opening thread: room for the plaintexts, then each packet in turn, in order
  // (deobfuscated with `salamander` first where given). Packets before the one being
  // opened may meanwhile be read on the connection's thread.
  void prepare();
  void openPacket(std::size_t i, OpenKeys& keys, const Salamander* salamander);
};

// The packet whose plaintext the connection's thread may take in ngtcp2's decrypt
// callback, set around each ngtcp2_conn_read_pkt of a batch.
struct Preopened {
  const std::uint8_t* ciphertext = nullptr;
  std::size_t ciphertextLength = 0;
  const std::uint8_t* plain = nullptr;
  const OpenKeys::Opened* how = nullptr;
};

// ngtcp2's decrypt callback: the preopened plaintext where it matches, else ngtcp2's own.
int decryptPreopened(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aeadCtx,
                     const std::uint8_t* ciphertext, std::size_t ciphertextLength, const std::uint8_t* nonce,
                     std::size_t nonceLength, const std::uint8_t* aad, std::size_t aadLength);
// The packet being read on this thread, for decryptPreopened; cleared with {}.
void setPreopened(const Preopened& packet);

}  // namespace velmora::engine::hysteria2
