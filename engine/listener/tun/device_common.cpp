#include <algorithm>

#include "engine/listener/tun/device.h"

namespace velmora::engine::tun {
namespace {

__extension__ typedef unsigned __int128 U128;

// An address as a 128-bit value (IPv4 in the low 32 bits) with its family's width.
struct Bits {
  U128 value = 0;
  int width = 32;
};

Bits bitsOf(const asio::ip::address& a) {
  Bits b;
  if (a.is_v4()) {
    b.value = a.to_v4().to_uint();
    b.width = 32;
  } else {
    for (auto byte : a.to_v6().to_bytes()) b.value = b.value << 8 | byte;
    b.width = 128;
  }
  return b;
}

asio::ip::address addressOf(U128 value, int width) {
  if (width == 32) return asio::ip::address_v4(static_cast<std::uint32_t>(value));
  asio::ip::address_v6::bytes_type bytes;
  for (int i = 15; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(value);
    value >>= 8;
  }
  return asio::ip::address_v6(bytes);
}

U128 maskOf(int bits, int width) {
  if (bits <= 0) return 0;
  const U128 all = width == 32 ? 0xffffffffu : ~static_cast<U128>(0);
  return (all << (width - bits)) & all;
}

struct Range {
  U128 base;
  int bits;
};

// Splits `r` until no part overlaps an exclusion partly; keeps the parts that overlap none.
void subtract(Range r, const std::vector<Range>& excludes, int width, std::vector<Range>& out) {
  bool split = false;
  for (const auto& e : excludes) {
    const int common = std::min(r.bits, e.bits);
    const auto mask = maskOf(common, width);
    if ((r.base & mask) != (e.base & mask)) continue;  // disjoint
    if (e.bits <= r.bits) return;                      // wholly excluded
    split = true;                                      // the exclusion lies inside
    break;
  }
  if (!split) {
    out.push_back(r);
    return;
  }
  const U128 half = static_cast<U128>(1) << (width - r.bits - 1);
  subtract({r.base, r.bits + 1}, excludes, width, out);
  subtract({r.base | half, r.bits + 1}, excludes, width, out);
}

}  // namespace

std::vector<inbound::Prefix> subtractPrefixes(const std::vector<inbound::Prefix>& routes,
                                              const std::vector<inbound::Prefix>& excludes) {
  std::vector<inbound::Prefix> out;
  for (int width : {32, 128}) {
    std::vector<Range> ex;
    for (const auto& e : excludes) {
      const auto b = bitsOf(e.base);
      if (b.width != width) continue;
      ex.push_back({b.value & maskOf(e.bits, width), e.bits});
    }
    std::vector<Range> parts;
    for (const auto& r : routes) {
      const auto b = bitsOf(r.base);
      if (b.width != width) continue;
      const auto base = b.value & maskOf(r.bits, width);
      if (r.bits == 0) {
        // Two halves beat any existing default route without replacing it.
        subtract({0, 1}, ex, width, parts);
        subtract({static_cast<U128>(1) << (width - 1), 1}, ex, width, parts);
      } else {
        subtract({base, r.bits}, ex, width, parts);
      }
    }
    for (const auto& p : parts) out.push_back({addressOf(p.base, width), p.bits});
  }
  return out;
}

}  // namespace velmora::engine::tun
