// The name servers the operating system is set to use, and the addresses that the engine
// must never ask as one of them: its own TUN adapters' DNS addresses, which a system
// resolver pointed at the adapter would otherwise send the engine's queries back to.
// Kept free of Asio so the Windows side builds in the cross-check on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora::engine::dns {

// IP address texts in the system's order, without repeats. Linux: /etc/resolv.conf;
// Windows: the name servers of the adapters that are up.
Result<std::vector<std::string>> SystemDnsServers();

// Each call adds one hold on the addresses; RemoveSystemDnsBlacklist drops one.
void AddSystemDnsBlacklist(const std::vector<std::string>& addresses);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addresses);
bool IsBlacklistedSystemDns(const std::string& address);
// Moves with every change of the blacklist.
std::uint64_t SystemDnsBlacklistVersion();

namespace detail {
// The "nameserver" addresses of a resolv.conf text.
std::vector<std::string> resolvConfServers(std::string_view text);
}  // namespace detail

}  // namespace velmora::engine::dns
