// The adapter's DHCP name servers on Windows (run by the cross-check under Wine): every
// adapter the system lists is found by its friendly name and by its GUID name, and
// answers with addresses or with the no-lease error; an unknown name is an error.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <memory>

#include <gtest/gtest.h>

#include "engine/dns/transport_dhcp.h"

namespace velmora::engine::dns {
namespace {

std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

TEST(DhcpWindowsTest, AdaptersAreFoundByNameAndUnknownNamesFail) {
  ULONG size = 64 * 1024;
  auto buffer = std::make_unique<std::uint8_t[]>(size);
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size),
            static_cast<ULONG>(NO_ERROR));
  int adapters = 0;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); a; a = a->Next) {
    ++adapters;
    for (const std::string& name : {narrow(a->FriendlyName), std::string(a->AdapterName)}) {
      auto servers = InterfaceDhcpDnsServers(name);
      if (servers) {
        ASSERT_FALSE(servers->empty()) << name;
        for (const auto& s : *servers) {
          unsigned char raw[16];
          EXPECT_TRUE(inet_pton(AF_INET, s.c_str(), raw) == 1 || inet_pton(AF_INET6, s.c_str(), raw) == 1) << s;
        }
      } else {
        EXPECT_EQ(servers.error().message(), "no DHCP lease with DNS servers found for interface " + name);
      }
    }
  }
  EXPECT_GT(adapters, 0);
  auto missing = InterfaceDhcpDnsServers("no-such-adapter");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no network interface named no-such-adapter");
}

}  // namespace
}  // namespace velmora::engine::dns
