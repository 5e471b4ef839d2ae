// The control API token: generated from the system's random source and compared in
// constant time.
#pragma once

#include <string>
#include <string_view>

namespace velmora::core {

// 24 random bytes as 48 lowercase hexadecimal digits; "vm-<pid>-<unix nanoseconds>"
// when the random source fails.
std::string generateRandomToken();

// The hex encoding used by generateRandomToken, exposed for its fallback-free tests.
std::string hexLower(std::string_view bytes);

// Equal length and equal bytes; the time taken depends only on the lengths.
bool tokensEqual(std::string_view presented, std::string_view expected);

}  // namespace velmora::core
