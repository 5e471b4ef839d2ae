/*
 * Lists the IPv4 and IPv6 addresses of the network interfaces through getifaddrs, copying each
 * into an entry of its own before the system's linked list is freed.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/config/interfaces.h"

namespace velmora::engine::config {

Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return failf("list interfaces: {}", std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (auto* it = list; it; it = it->ifa_next) {
    // An interface without an address is still listed, with a null ifa_addr, so this check must
    // precede the read of sa_family.
    if (!it->ifa_addr) continue;
    InterfaceAddress entry;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The socket structure holds network byte order, while address_v4 takes a host-order
      // integer.
      entry.address = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      entry.address = boost::asio::ip::address_v6(bytes);
    } else {
      continue;
    }
    out.push_back(entry);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace velmora::engine::config
