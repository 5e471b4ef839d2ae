#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdlib>
#include <string>

#include "engine/component/dialer/sockopt.h"

namespace velmora::engine::dialer {

namespace {

// Interfaces are named by their alias ("Ethernet", "WLAN", ...) as the network settings
// show them; a plain number is taken as the interface index.
Result<NET_IFINDEX> interfaceIndex(const std::string& name) {
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
    return static_cast<NET_IFINDEX>(std::strtoul(name.c_str(), nullptr, 10));
  }
  const int wideLength = ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  if (wideLength > 0) {
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), wideLength);
    NET_LUID luid{};
    NET_IFINDEX index = 0;
    if (::ConvertInterfaceAliasToLuid(wide.c_str(), &luid) == NO_ERROR &&
        ::ConvertInterfaceLuidToIndex(&luid, &index) == NO_ERROR) {
      return index;
    }
  }
  if (NET_IFINDEX index = ::if_nametoindex(name.c_str()); index != 0) return index;
  return failf("bind interface {}: no such interface", name);
}

}  // namespace

Result<> bindToInterface(NativeSocket socket, bool ipv6, const std::string& interfaceName) {
  auto index = interfaceIndex(interfaceName);
  if (!index) return std::unexpected(index.error());
  const SOCKET s = static_cast<SOCKET>(socket);
  int rc = 0;
  if (ipv6) {
    const DWORD value = *index;  // host byte order for IPv6
    rc = ::setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&value), sizeof value);
  } else {
    const DWORD value = htonl(*index);  // IPv4 wants the index in network byte order
    rc = ::setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value), sizeof value);
  }
  if (rc != 0) return failf("bind interface {}: socket error {}", interfaceName, ::WSAGetLastError());
  return {};
}

// Windows has no per-socket routing mark.
Result<> setRoutingMark(NativeSocket, std::uint32_t) { return {}; }

// Fast Open on Windows needs ConnectEx with data; plain connects go without it.
Result<> enableFastOpen(NativeSocket) { return {}; }

int multipathProtocol() { return 0; }

}  // namespace velmora::engine::dialer
