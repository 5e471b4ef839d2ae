// Small helpers shared by the QUIC clients (Hysteria 2, DNS over QUIC) and the test
// servers: clocks, addresses, random connection ids and GnuTLS set-up for QUIC.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <sodium.h>

namespace velmora::engine::quic {

inline ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline std::chrono::steady_clock::time_point toTimePoint(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ts)));
}

inline void randomBytes(std::uint8_t* dest, std::size_t length) {
  static const int ready = sodium_init();
  (void)ready;
  randombytes_buf(dest, length);
}

inline void randomCid(ngtcp2_cid& cid, std::size_t length) {
  cid.datalen = length;
  randomBytes(cid.data, length);
}

// A socket address kept alive for ngtcp2_path.
struct SockAddr {
  sockaddr_storage storage{};
  ngtcp2_socklen length = 0;

  SockAddr() = default;
  explicit SockAddr(const boost::asio::ip::udp::endpoint& ep) { assign(ep); }
  void assign(const boost::asio::ip::udp::endpoint& ep) {
    length = static_cast<ngtcp2_socklen>(ep.size());
    std::memcpy(&storage, ep.data(), ep.size());
  }
  ngtcp2_addr addr() { return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&storage), length}; }
};

// TLS 1.3 only, as QUIC requires; middlebox compatibility mode must be off.
inline constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace velmora::engine::quic
