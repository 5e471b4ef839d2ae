#include "engine/constant/ranges.h"

#include <charconv>
#include <limits>
#include <string>

#include "engine/common/text.h"

namespace velmora::engine {
namespace {

template <class T>
bool parseNumber(std::string_view text, T& out) {
  text = trim(text, " \t[]");
  if (text.empty()) return false;
  // Reading into 64 bits first lets a value too large for T be refused instead of cut: 256 for
  // uint8_t fails the limit check below.
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // A number must use up the whole text, so "80x" fails here.
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  if (value > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(value);
  return true;
}

}  // namespace

template <class T>
Result<Ranges<T>> parseUnsignedRanges(std::string_view text) {
  text = trim(text, " \t\r\n");
  Ranges<T> out;
  if (text.empty() || text == "*") return out;

  std::vector<std::string_view> items;
  std::size_t pos = 0;
  // The bound includes size() because a trailing separator leaves pos there: "80/" ends with pos
  // 3, an empty item and no further separator.
  while (pos <= text.size()) {
    auto next = text.find_first_of("/,", pos);
    auto item = text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!trim(item, " \t").empty()) items.push_back(item);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (items.size() > kMaxRanges) return fail("intRanges error, too many ranges to use, maximum support 28 ranges");

  out.reserve(items.size());
  for (auto item : items) {
    T start{}, end{};
    auto dash = item.find('-');
    // A lone number becomes both ends of its range. A second dash is refused, so "1-2-3" fails,
    // and "-5" fails on its empty start.
    bool ok = dash == std::string_view::npos
                  ? parseNumber(item, start) && (end = start, true)
                  : item.find('-', dash + 1) == std::string_view::npos && parseNumber(item.substr(0, dash), start) &&
                        parseNumber(item.substr(dash + 1), end);
    if (!ok) return failf("invalid range: {}", trim(item, " \t"));
    if (start > end) std::swap(start, end);
    out.push_back({start, end});
  }
  return out;
}

// The template's body lives in this file, so another T needs a line here and a matching extern
// declaration in the header.
template Result<Ranges<std::uint8_t>> parseUnsignedRanges<std::uint8_t>(std::string_view);
template Result<Ranges<std::uint16_t>> parseUnsignedRanges<std::uint16_t>(std::string_view);
template Result<Ranges<std::uint32_t>> parseUnsignedRanges<std::uint32_t>(std::string_view);

}  // namespace velmora::engine
