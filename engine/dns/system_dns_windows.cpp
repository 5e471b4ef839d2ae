#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <memory>

#include "engine/dns/system_dns.h"

namespace velmora::engine::dns {

Result<std::vector<std::string>> SystemDnsServers() {
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> buffer;
  ULONG rv = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rv == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<unsigned char[]>(size);
    rv = GetAdaptersAddresses(
        AF_UNSPEC,
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_FRIENDLY_NAME, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (rv != NO_ERROR) return failf("GetAdaptersAddresses: error {}", rv);
  std::vector<std::string> servers;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
      const sockaddr* s = d->Address.lpSockaddr;
      char text[INET6_ADDRSTRLEN] = {};
      if (!s) continue;
      if (s->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(s)->sin_addr, text, sizeof text);
      } else if (s->sa_family == AF_INET6) {
        // Site-local defaults (fec0:0:0:ffff::1..3) are what Windows lists for none.
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(s);
        if (in6->sin6_addr.s6_addr[0] == 0xfe && (in6->sin6_addr.s6_addr[1] & 0xc0) == 0xc0) continue;
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      }
      if (text[0] && std::find(servers.begin(), servers.end(), text) == servers.end()) servers.emplace_back(text);
    }
  }
  if (servers.empty()) return fail("no network adapter names a DNS server");
  return servers;
}

}  // namespace velmora::engine::dns
