// Errors are values: an Error carries the message text shown to the caller, and wrapping
// puts a short English prefix in front ("parse config: <underlying>").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velmora {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// An unexpected value with the given message, for `return fail("...")`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// As fail(), with {fmt} formatting.
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}

// "prefix: underlying".
inline Error wrap(std::string_view prefix, const Error& underlying) {
  std::string text;
  text.reserve(prefix.size() + 2 + underlying.message().size());
  text.append(prefix).append(": ").append(underlying.message());
  return Error(std::move(text));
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
