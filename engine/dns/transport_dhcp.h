// The DNS servers an interface got from DHCP, as the platform finds them. Linux reads the
// interface's lease as systemd-networkd, NetworkManager or dhclient left it; Windows asks
// the adapter's DHCP-assigned name servers. Kept free of Asio so the Windows side builds in
// the cross-check on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora::engine::dns {

// IP address texts in the order the lease lists them, without repeats. Fails when there
// is no such interface or its lease names no DNS server.
Result<std::vector<std::string>> InterfaceDhcpDnsServers(const std::string& ifname);

namespace detail {
// Whether `text` is an IPv4 or IPv6 address.
bool isAddressText(const std::string& text);
// Appends the addresses of `list` to `out`, items split at any of `separators`; what is
// not an address, and what `out` holds already, is left out.
void addAddressList(std::string_view list, std::string_view separators, std::vector<std::string>& out);

// The lease files below `root` ("/" on a live system) for the interface with this name
// and index, in the order: systemd-networkd, NetworkManager, dhclient. First with servers wins.
Result<std::vector<std::string>> dhcpServersFromLeases(const std::string& ifname, unsigned ifindex,
                                                       const std::string& root);
}  // namespace detail

}  // namespace velmora::engine::dns
