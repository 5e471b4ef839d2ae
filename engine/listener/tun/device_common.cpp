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

// Exclusions as sorted, disjoint ranges [first, last] (one inside another is dropped), so
// that the one a range meets is found by a binary search however many there are.
struct Span {
  U128 first;
  U128 last;
};

std::vector<Span> disjointSpans(std::vector<Range> excludes, int width) {
  std::vector<Span> spans;
  spans.reserve(excludes.size());
  for (const auto& e : excludes) spans.push_back({e.base, e.base | (~maskOf(e.bits, width) & maskOf(width, width))});
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.first < b.first || (a.first == b.first && a.last > b.last); });
  std::vector<Span> out;
  for (const auto& s : spans) {
    if (!out.empty() && s.first <= out.back().last) continue;  // prefixes nest or are apart
    out.push_back(s);
  }
  return out;
}

// Splits `r` until no part overlaps an exclusion partly; keeps the parts that overlap none.
void subtract(Range r, const std::vector<Span>& excludes, int width, std::vector<Range>& out) {
  const U128 first = r.base, last = r.base | (~maskOf(r.bits, width) & maskOf(width, width));
  // The first exclusion that ends at or after the range's start.
  auto it = std::lower_bound(excludes.begin(), excludes.end(), first,
                             [](const Span& s, U128 value) { return s.last < value; });
  if (it == excludes.end() || it->first > last) {
    out.push_back(r);  // meets none
    return;
  }
  if (it->first <= first && it->last >= last) return;  // wholly excluded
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
    const auto spans = disjointSpans(std::move(ex), width);
    std::vector<Range> parts;
    for (const auto& r : routes) {
      const auto b = bitsOf(r.base);
      if (b.width != width) continue;
      const auto base = b.value & maskOf(r.bits, width);
      if (r.bits == 0) {
        // Two halves beat any existing default route without replacing it.
        subtract({0, 1}, spans, width, parts);
        subtract({static_cast<U128>(1) << (width - 1), 1}, spans, width, parts);
      } else {
        subtract({base, r.bits}, spans, width, parts);
      }
    }
    for (const auto& p : parts) out.push_back({addressOf(p.base, width), p.bits});
  }
  return out;
}

}  // namespace velmora::engine::tun
