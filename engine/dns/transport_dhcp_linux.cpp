// DHCP-assigned DNS servers on Linux, from the lease the interface's DHCP client wrote:
//   systemd-networkd   run/systemd/netif/leases/<ifindex>            DNS=a b
//   NetworkManager     run/NetworkManager/devices/<ifindex>          [dhcp4] domain_name_servers=a b
//                      var/lib/NetworkManager/internal-*-<if>.lease  DNS=a b
//   dhclient           var/lib/dhcp/dhclient*.leases, var/lib/NetworkManager/dhclient-*-<if>.lease
//                      lease { interface "<if>"; option domain-name-servers a, b; }
#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/common/text.h"
#include "engine/dns/transport_dhcp.h"

namespace velmora::engine::dns {

namespace fs = std::filesystem;

namespace {

// Addresses from a list separated by spaces, commas or semicolons.
void addList(std::string_view list, std::vector<std::string>& out) {
  // A mix of separators is fine: "a, b" yields an empty item between the comma and the space, and
  // addAddressList drops it.
  detail::addAddressList(list, std::string_view(" ,;\t\r"), out);
}

// A missing or unreadable file gives an empty string, so the parsers below find no servers and the
// search moves on to the next source instead of failing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// KEY=value files (systemd-networkd leases, NetworkManager's internal leases); with
// `section`, only the keys of that "[section]".
std::vector<std::string> keyFileServers(const fs::path& path, std::string_view key, std::string_view section = {}) {
  std::vector<std::string> out;
  std::istringstream in(readFile(path));
  std::string line;
  // Without a section, keys count from the first line on; with one, keys ahead of its header are
  // passed over.
  bool inSection = section.empty();
  while (std::getline(in, line)) {
    const std::string t(trim(line, " \t\r"));
    if (t.starts_with("[")) {
      // With section "dhcp4", the line "[dhcp4]" switches reading on and the next header of
      // another name switches it off again. Without a section, headers change nothing.
      inSection = section.empty() || t == "[" + std::string(section) + "]";
      continue;
    }
    if (!inSection) continue;
    const auto eq = t.find('=');
    // The whole key must match, so a longer key that merely begins with the wanted one is skipped.
    // The split is at the first '=', which leaves later ones to the value.
    if (eq == std::string::npos || trim(std::string_view(t).substr(0, eq), " \t\r") != key) continue;
    // A key that occurs again adds to the list, with repeats dropped, rather than replacing it.
    addList(std::string_view(t).substr(eq + 1), out);
  }
  return out;
}

// The servers of the last lease in a dhclient file that belongs to `ifname` (a lease
// without an interface statement counts when the file is the interface's own).
std::vector<std::string> dhclientServers(const fs::path& path, const std::string& ifname, bool ownFile) {
  const std::string text = readFile(path);
  std::vector<std::string> last;
  std::size_t pos = 0;
  while ((pos = text.find("lease", pos)) != std::string::npos) {
    const auto open = text.find('{', pos);
    if (open == std::string::npos) break;
    const auto close = text.find('}', open);
    if (close == std::string::npos) break;
    const std::string_view body(text.data() + open + 1, close - open - 1);
    // Moving past the closing brace is what makes the search progress, and it keeps the word
    // "lease" inside a body from starting a new block.
    pos = close + 1;
    std::vector<std::string> servers;
    std::string iface;
    bool hasIface = false;
    std::size_t start = 0;
    while (start < body.size()) {
      auto end = body.find(';', start);
      // A last statement without its semicolon runs to the end of the body; `start` then lands
      // past the end and the loop stops.
      if (end == std::string_view::npos) end = body.size();
      const std::string statement(trim(body.substr(start, end - start), " \t\r"));
      start = end + 1;
      std::string s = statement;
      // The trim set has no newline, yet a statement on a line of its own starts with one, left
      // over after the previous semicolon. Turning newlines into spaces lets the second trim
      // remove it; otherwise the starts_with tests below would miss.
      std::replace(s.begin(), s.end(), '\n', ' ');
      s = trim(s, " \t\r");
      if (s.starts_with("interface ")) {
        hasIface = true;
        // 10 is the length of "interface " with its space. The quotes go too, so `interface
        // "eth0"` compares as eth0.
        iface = trim(std::string_view(s).substr(10), " \t\r");
        iface.erase(std::remove(iface.begin(), iface.end(), '"'), iface.end());
      } else if (s.starts_with("option domain-name-servers ")) {
        // A repeated option within one lease replaces the earlier one; 27 below is the length of
        // the prefix with its trailing space.
        servers.clear();
        addList(std::string_view(s).substr(27), servers);
      }
    }
    // An interface statement decides alone, even in the interface's own file; `ownFile` matters
    // only for a lease that has none.
    const bool mine = hasIface ? iface == ifname : ownFile;
    // Later leases overwrite earlier ones, but one without servers leaves the last good list in
    // place.
    if (mine && !servers.empty()) last = std::move(servers);
  }
  return last;
}

// Files in `dir` whose names start with `prefix` and end with `suffix`, newest first.
std::vector<fs::path> matching(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  // The error_code forms make a missing directory an empty result instead of an exception, which
  // matters because most systems have only some of these directories.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The size test stops prefix and suffix from sharing characters. With "dhclient-" (9) and
    // "-eth0.lease" (11), the name "dhclient-eth0.lease" has 19 characters, passes both other
    // tests on the same dash, and is turned down for being shorter than 20.
    if (name.starts_with(prefix) && name.ends_with(suffix) && name.size() >= prefix.size() + suffix.size()) {
      std::error_code tec;
      // If the time can't be read, the call returns the smallest time value, so that file sorts
      // last.
      found.emplace_back(fs::last_write_time(it->path(), tec), it->path());
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace

namespace detail {

Result<std::vector<std::string>> dhcpServersFromLeases(const std::string& ifname, unsigned ifindex,
                                                       const std::string& root) {
  const fs::path base(root.empty() ? "/" : root);
  const std::string index = std::to_string(ifindex);

  if (auto s = keyFileServers(base / "run/systemd/netif/leases" / index, "DNS"); !s.empty()) return s;

  if (auto s = keyFileServers(base / "run/NetworkManager/devices" / index, "domain_name_servers", "dhcp4");
      !s.empty()) {
    return s;
  }
  const fs::path nm = base / "var/lib/NetworkManager";
  // The dash in the suffix keeps eth0 from picking up a file that ends in veth0.lease.
  for (const auto& f : matching(nm, "internal-", "-" + ifname + ".lease")) {
    if (auto s = keyFileServers(f, "DNS"); !s.empty()) return s;
  }

  // These names carry the interface, so leases without an interface statement are accepted as its
  // own.
  for (const auto& f : matching(nm, "dhclient-", "-" + ifname + ".lease")) {
    if (auto s = dhclientServers(f, ifname, true); !s.empty()) return s;
  }
  for (const char* dir : {"var/lib/dhcp", "var/lib/dhclient"}) {
    for (const auto& f : matching(base / dir, "dhclient", ".leases")) {
      const std::string name = f.filename().string();
      // "dhclient.eth0.leases" and "dhclient-eth0.leases" both count as eth0's own. A shared
      // "dhclient.leases" does not, so its leases need a matching interface statement.
      const bool own =
          name.find("." + ifname + ".") != std::string::npos || name.find("-" + ifname + ".") != std::string::npos;
      if (auto s = dhclientServers(f, ifname, own); !s.empty()) return s;
    }
  }
  return failf("no DHCP lease with DNS servers found for interface {}", ifname);
}

}  // namespace detail

Result<std::vector<std::string>> InterfaceDhcpDnsServers(const std::string& ifname) {
  // The kernel's index is needed as well as the name, because the first two lease sources name
  // their files by it. Zero means there is no such interface.
  const unsigned index = ::if_nametoindex(ifname.c_str());
  if (index == 0) return failf("no network interface named {}", ifname);
  return detail::dhcpServersFromLeases(ifname, index, "/");
}

}  // namespace velmora::engine::dns
