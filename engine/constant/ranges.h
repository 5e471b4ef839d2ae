// Lists of inclusive unsigned ranges written as "80/443/8000-9000" (ports, DSCP values,
// expected HTTP statuses).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora::engine {

template <class T>
struct Range {
  T start;
  T end;  // inclusive, start <= end
  bool contains(T value) const { return start <= value && value <= end; }
  bool operator==(const Range&) const = default;
};

template <class T>
using Ranges = std::vector<Range<T>>;

inline constexpr std::size_t kMaxRanges = 28;

// Trimmed; ',' counts as '/'; empty items are skipped; each item is a number or two
// numbers joined by '-' (spaces, '[' and ']' around each are ignored; a descending pair is
// swapped). An empty text or "*" gives no ranges. Errors: "invalid range: <item>" and
// "intRanges error, too many ranges to use, maximum support 28 ranges".
template <class T>
Result<Ranges<T>> parseUnsignedRanges(std::string_view text);

extern template Result<Ranges<std::uint8_t>> parseUnsignedRanges<std::uint8_t>(std::string_view);
extern template Result<Ranges<std::uint16_t>> parseUnsignedRanges<std::uint16_t>(std::string_view);
extern template Result<Ranges<std::uint32_t>> parseUnsignedRanges<std::uint32_t>(std::string_view);

// True when `ranges` is empty (anything goes) or one range holds `value`.
template <class T>
bool rangesAccept(const Ranges<T>& ranges, T value) {
  if (ranges.empty()) return true;
  for (const auto& r : ranges)
    if (r.contains(value)) return true;
  return false;
}

// Expected HTTP statuses of a delay test.
using StatusRanges = Ranges<std::uint16_t>;

}  // namespace velmora::engine
