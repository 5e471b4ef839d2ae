#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/dns/system_dns.h"
#include "engine/dns/transport_dhcp.h"

namespace velmora::engine::dns {
namespace {

std::mutex blacklistMu;
std::vector<std::string> blacklist;  // canonical texts, one per hold
std::atomic<std::uint64_t> blacklistVersion{0};

// One text per address, whichever way it was written ("fdfe::2" and "fdfe:0::2" alike).
std::string canonical(const std::string& text) {
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN] = {};
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, text.c_str(), bytes) == 1 && inet_ntop(family, bytes, out, sizeof out)) return out;
  }
  return text;
}

}  // namespace

void AddSystemDnsBlacklist(const std::vector<std::string>& addresses) {
  std::lock_guard lock(blacklistMu);
  for (const auto& a : addresses) blacklist.push_back(canonical(a));
  blacklistVersion.fetch_add(1);
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addresses) {
  std::lock_guard lock(blacklistMu);
  for (const auto& a : addresses) {
    if (auto it = std::find(blacklist.begin(), blacklist.end(), canonical(a)); it != blacklist.end())
      blacklist.erase(it);
  }
  blacklistVersion.fetch_add(1);
}

bool IsBlacklistedSystemDns(const std::string& address) {
  const std::string key = canonical(address);
  std::lock_guard lock(blacklistMu);
  return std::find(blacklist.begin(), blacklist.end(), key) != blacklist.end();
}

std::uint64_t SystemDnsBlacklistVersion() { return blacklistVersion.load(); }

namespace detail {

std::vector<std::string> resolvConfServers(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (auto comment = line.find_first_of("#;"); comment != std::string_view::npos) line = line.substr(0, comment);
    const auto start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) continue;
    line = line.substr(start);
    constexpr std::string_view kKey = "nameserver";
    if (line.substr(0, kKey.size()) != kKey || line.size() == kKey.size() ||
        (line[kKey.size()] != ' ' && line[kKey.size()] != '\t'))
      continue;
    // The first word after the key; a scope ("fe80::1%eth0") is not something we can ask.
    std::string_view rest = line.substr(kKey.size());
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t")));
    addAddressList(rest.substr(0, rest.find_first_of(" \t\r")), " ", out);
  }
  return out;
}

}  // namespace detail
}  // namespace velmora::engine::dns
