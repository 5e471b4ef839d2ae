// DHCP-assigned DNS servers on Windows: the adapter is found by its friendly name (or its
// GUID name) in GetAdaptersAddresses; its DHCP name servers are the DhcpNameServer value
// TCP/IP keeps for that adapter. An adapter with DHCP on and no such value falls back to
// the name servers the adapter uses.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <memory>

#include "engine/dns/transport_dhcp.h"

namespace velmora::engine::dns {

namespace {

std::string narrow(const wchar_t* w) {
  if (!w) return {};
  // With length -1 the count includes the terminator: "eth" gives 4, hence a string of 3. A result
  // of 1 is an empty name and 0 is a failed conversion; both return an empty string.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  // The terminator, the n-th byte, falls on the string's own closing NUL, so the text needs no
  // trimming afterwards.
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Addresses from a list separated by spaces, commas, semicolons or NULs (REG_MULTI_SZ).
void addList(std::string_view list, std::vector<std::string>& out) {
  // The size is passed explicitly because NUL is itself a separator; a string_view built from a
  // plain literal would stop in front of it.
  static constexpr char kSeparators[] = {' ', ',', ';', '\0'};
  detail::addAddressList(list, std::string_view(kSeparators, sizeof kSeparators), out);
}

// HKLM\SYSTEM\CurrentControlSet\Services\Tcpip[6]\Parameters\Interfaces\<guid>\DhcpNameServer
std::string dhcpNameServerValue(const std::string& guid, bool v6) {
  const std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + (v6 ? "Tcpip6" : "Tcpip") +
                          "\\Parameters\\Interfaces\\" + guid;
  char buffer[1024];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  // The type flags turn away values that are not strings. A missing key, another type or a value
  // larger than the buffer all read as no servers.
  if (RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "DhcpNameServer", RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ, &type,
                   buffer, &size) != ERROR_SUCCESS) {
    return {};
  }
  // `size` counts the closing NUL, which is cut off here. NULs left inside a multi-string value
  // stay, and addList splits at them.
  return std::string(buffer, size > 0 ? size - 1 : 0);
}

// A null address or another family gives an empty text, which addList ignores.
std::string sockaddrText(const SOCKET_ADDRESS& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!a.lpSockaddr) return {};
  if (a.lpSockaddr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a.lpSockaddr)->sin_addr, text, sizeof text);
  } else if (a.lpSockaddr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a.lpSockaddr)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

Result<std::vector<std::string>> InterfaceDhcpDnsServers(const std::string& ifname) {
  ULONG size = 16 * 1024;
  std::unique_ptr<std::uint8_t[]> buffer;
  // This start value only gets the loop going. On overflow the call writes the size it needs into
  // `size`, and the next round allocates that much; the list can grow between calls, hence up to
  // four tries.
  ULONG rv = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rv == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<std::uint8_t[]>(size);
    rv = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (rv != NO_ERROR) return failf("list network adapters: error {}", rv);
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); a; a = a->Next) {
    const std::string friendly = narrow(a->FriendlyName);
    const std::string guid = a->AdapterName ? a->AdapterName : "";
    // Either name selects the adapter, but the registry lookup below uses the GUID name whichever
    // one matched.
    if (ifname != friendly && ifname != guid) continue;
    std::vector<std::string> servers;
    // IPv4 servers come first, then IPv6 ones; an address present under both keys is kept once.
    addList(dhcpNameServerValue(guid, false), servers);
    addList(dhcpNameServerValue(guid, true), servers);
    if (servers.empty() && (a->Flags & IP_ADAPTER_DHCP_ENABLED)) {
      for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) addList(sockaddrText(d->Address), servers);
    }
    if (servers.empty()) return failf("no DHCP lease with DNS servers found for interface {}", ifname);
    return servers;
  }
  return failf("no network interface named {}", ifname);
}

namespace detail {
// There are no lease files to read here, so index and root are ignored and the system is asked by
// name.
Result<std::vector<std::string>> dhcpServersFromLeases(const std::string& ifname, unsigned, const std::string&) {
  return InterfaceDhcpDnsServers(ifname);
}
}  // namespace detail

}  // namespace velmora::engine::dns
