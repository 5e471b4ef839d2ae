/*
 * Splits a listen address into host and port text and decides whether the host is loopback.
 * isLoopbackListenAddr classifies the host that splitHostPort returns, without any DNS lookup, and
 * answers false for malformed input. The port is not checked to be a number.
 */
#include "cmd/velmora-core/listen_addr.h"

#include <boost/asio/ip/address.hpp>

#include "cmd/velmora-core/text.h"

namespace velmora::core {

std::optional<HostPort> splitHostPort(std::string_view address) {
  HostPort out;
  std::string_view rest;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (rest.empty() || rest[0] != ':') return std::nullopt;
    if (out.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = address.substr(0, colon);
    // An unbracketed IPv6 address is refused: "::1:80" splits at the last colon and leaves "::1",
    // which still holds colons.
    if (out.host.find_first_of(":[]") != std::string::npos) return std::nullopt;
    rest = address.substr(colon);
  }
  // Both branches leave rest starting with the colon, so "localhost:" gives an empty port.
  out.port = rest.substr(1);
  if (out.port.find_first_of("[]:") != std::string::npos) return std::nullopt;
  return out;
}

bool isLoopbackListenAddr(std::string_view address) {
  auto hp = splitHostPort(trimSpace(address));
  if (!hp) return false;
  if (equalsIgnoreCase(hp->host, "localhost")) return true;
  // Zoned addresses name an interface, never the loopback range.
  if (hp->host.empty() || hp->host.find('%') != std::string::npos) return false;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(hp->host, ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  }
  return ip.is_loopback();
}

}  // namespace velmora::core
