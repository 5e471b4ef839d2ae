// Text helpers the engine's parsers share: ASCII case folding (configuration keys, header
// names and domain names are ASCII; locale-dependent folding would be wrong for them),
// trimming, and "host:port" joining.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::engine {

// The text with A-Z folded to a-z; every other byte unchanged.
std::string asciiLower(std::string_view text);
void asciiLowerInPlace(std::string& text);

// Equal when folded as asciiLower() folds.
bool asciiIEquals(std::string_view a, std::string_view b);

// Spaces, tabs, carriage returns and line feeds.
inline constexpr std::string_view kBlanks = " \t\r\n";

// The text without leading and trailing bytes of `chars`.
std::string_view trim(std::string_view text, std::string_view chars = kBlanks);

// "host:port", with an IPv6 literal (any host with a colon) in brackets.
std::string joinHostPort(std::string_view host, std::uint16_t port);

}  // namespace velmora::engine
