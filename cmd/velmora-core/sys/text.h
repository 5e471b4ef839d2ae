// Small text helpers shared by the platform services.
#pragma once

#include <string_view>

namespace velmora::core::sys {

// Leading and trailing white space removed (ASCII blanks, tabs and line breaks).
constexpr std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace velmora::core::sys
