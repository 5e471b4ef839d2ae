#include <fstream>
#include <sstream>

#include "engine/dns/system_dns.h"

namespace velmora::engine::dns {

Result<std::vector<std::string>> SystemDnsServers() {
  std::ifstream in("/etc/resolv.conf");
  if (!in) return fail("read /etc/resolv.conf: cannot open it");
  std::ostringstream text;
  text << in.rdbuf();
  auto servers = detail::resolvConfServers(text.str());
  if (servers.empty()) return fail("/etc/resolv.conf names no name server");
  return servers;
}

}  // namespace velmora::engine::dns
