/*
 * Lists the unicast IPv4 and IPv6 addresses of the network adapters through GetAdaptersAddresses,
 * walking adapters and then the addresses of each. The system's records are linked inside one byte
 * buffer, so the addresses are copied out before it goes away.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "engine/config/interfaces.h"

namespace velmora::engine::config {

Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  // Starts as an overflow so that the loop runs at least once.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; a few tries cover that.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // A call that overflows writes the size it needs into size, and the next round grows the
    // buffer to that.
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Also reached when the last try still overflowed.
  if (rc != NO_ERROR) return failf("list interfaces: GetAdaptersAddresses error {}", rc);
  std::vector<InterfaceAddress> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    // The loopback mark belongs to the adapter here, so its addresses all share it.
    const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      InterfaceAddress entry;
      entry.loopback = loopback;
      if (sa->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        entry.address = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
      } else if (sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
        entry.address = boost::asio::ip::address_v6(bytes);
      } else {
        continue;
      }
      out.push_back(entry);
    }
  }
  return out;
}

}  // namespace velmora::engine::config
