// Errors are values: an Error carries the message text shown to the caller, and wrapping
// puts a short English prefix in front ("parse config: <underlying>"). Its kind says what
// went wrong where a caller must decide on it (retry or not, time-out or refusal), so no
// caller reads the text for that; the text stays exactly what the caller shows or logs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velmora {

enum class ErrorKind : std::uint8_t {
  Other,
  NoAddress,         // a name resolved to no usable address ("couldn't find ip")
  AddressFamily,     // an address of the family that cannot be used ("ip version error")
  LoopbackRejected,  // a dial that would come back into our own listener
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T = void>
using Result = std::expected<T, Error>;

// An unexpected value with the given message, for `return fail("...")`.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// As fail(), with {fmt} formatting.
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
std::unexpected<Error> failf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return fail(kind, fmt::format(format, std::forward<Args>(args)...));
}

// "prefix: underlying", of the underlying error's kind.
inline Error wrap(std::string_view prefix, const Error& underlying) {
  std::string text;
  text.reserve(prefix.size() + 2 + underlying.message().size());
  text.append(prefix).append(": ").append(underlying.message());
  return Error(std::move(text), underlying.kind());
}

inline std::unexpected<Error> failWrap(std::string_view prefix, const Error& underlying) {
  return std::unexpected<Error>(wrap(prefix, underlying));
}

}  // namespace velmora

template <>
struct fmt::formatter<velmora::Error> : fmt::formatter<std::string_view> {
  auto format(const velmora::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
