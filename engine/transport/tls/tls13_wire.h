// Record and handshake framing shared by the built-in client's handshake and record layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/transport/tls/crypto.h"

namespace velmora::engine::tls {

constexpr std::uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
// The payload limit of 16384 plus the 256 bytes TLS 1.3 allows for protection: 16640.
constexpr std::size_t kMaxRecord = 16384 + 256;
// 131072 bytes; bounds how much of an unfinished message is collected.
constexpr std::size_t kMaxHandshakeMessage = 1 << 17;

// A bounds-checked reader over handshake bytes.
class Reader {
 public:
  // Keeps a view, and bytes() hands out parts of it, so the underlying buffer must outlive both. A
  // fixed-size read that finds too few bytes returns false and changes nothing.
  explicit Reader(ByteView d) : d_(d) {}
  bool u8(std::uint8_t& v) {
    if (d_.size() < 1) return false;
    v = d_[0];
    d_ = d_.subspan(1);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (d_.size() < 2) return false;
    v = static_cast<std::uint16_t>(d_[0] << 8 | d_[1]);
    d_ = d_.subspan(2);
    return true;
  }
  bool u24(std::uint32_t& v) {
    if (d_.size() < 3) return false;
    v = static_cast<std::uint32_t>(d_[0] << 16 | d_[1] << 8 | d_[2]);
    d_ = d_.subspan(3);
    return true;
  }
  bool bytes(std::size_t n, ByteView& out) {
    if (d_.size() < n) return false;
    out = d_.first(n);
    d_ = d_.subspan(n);
    return true;
  }
  // The length is consumed even when the body is short. 02 AA BB CC yields AA BB and leaves CC.
  bool vec8(ByteView& out) {
    std::uint8_t n;
    return u8(n) && bytes(n, out);
  }
  bool vec16(ByteView& out) {
    std::uint16_t n;
    return u16(n) && bytes(n, out);
  }
  bool vec24(ByteView& out) {
    std::uint32_t n;
    return u24(n) && bytes(n, out);
  }
  bool empty() const { return d_.empty(); }

 private:
  ByteView d_;
};

}  // namespace velmora::engine::tls
