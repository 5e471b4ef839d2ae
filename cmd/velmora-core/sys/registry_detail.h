// Error texts the registry implementations share, so callers can tell a missing value
// from a real failure on every platform.
#pragma once

#include <string_view>

namespace velmora::core::sys::detail {

// Windows' own texts for ERROR_FILE_NOT_FOUND and ERROR_ACCESS_DENIED, used by the file
// store so it answers as the hive would.
inline constexpr std::string_view kNotFoundText = "The system cannot find the file specified.";
inline constexpr std::string_view kAccessDeniedText = "Access is denied.";
// Reading a value as a type it does not have.
inline constexpr std::string_view kTypeMismatchText = "unexpected registry value type";

inline bool endsWithMessage(std::string_view message, std::string_view text) {
  if (message == text) return true;
  return message.size() > text.size() + 2 && message.ends_with(text) &&
         message.substr(message.size() - text.size() - 2, 2) == ": ";
}

}  // namespace velmora::core::sys::detail
