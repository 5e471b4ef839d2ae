#include "cmd/velmora-core/token.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "cmd/velmora-core/sys/platform.h"

namespace velmora::core {

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading each byte as unsigned keeps both table indexes within 0 to 15: 0xAF gives 'a', then
  // 'f'.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string generateRandomToken() {
  std::array<char, 24> raw{};
  if (sys::systemRandom(raw.data(), raw.size())) return hexLower(std::string_view(raw.data(), raw.size()));
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("vm-{}-{}", sys::currentProcessId(), ns);
}

bool tokensEqual(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  // Differences are gathered with OR instead of returning at the first mismatch, and volatile
  // keeps the compiler from cutting the loop short.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff = diff | static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return diff == 0;
}

}  // namespace velmora::core
