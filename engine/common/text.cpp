/*
 * Byte-wise text helpers that ignore the locale, so the bytes of multi-byte UTF-8 characters pass
 * through folding unchanged.
 */
#include "engine/common/text.h"

namespace velmora::engine {
namespace {

constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  asciiLowerInPlace(out);
  return out;
}

void asciiLowerInPlace(std::string& text) {
  for (char& c : text) c = fold(c);
}

bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The result points into `text` and must not outlive it; text made up only of `chars` gives an
// empty view.
std::string_view trim(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  // Eight covers two brackets, the colon and five port digits.
  out.reserve(host.size() + 8);
  // The host comes without brackets: "::1" with port 443 gives "[::1]:443".
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

}  // namespace velmora::engine
