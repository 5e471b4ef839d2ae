// Small text helpers shared by the daemon's files.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace velmora::core {

inline bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text and must not outlive it; all-blank input gives an
// empty view.
inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceByte(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for most negative values,
  // which bytes from 0x80 up become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

inline std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many bytes from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace velmora::core
