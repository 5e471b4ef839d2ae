// What the platforms' lease readers share: picking the addresses out of a list of name
// servers.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>

#include "engine/dns/transport_dhcp.h"

namespace velmora::engine::dns::detail {

bool isAddressText(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

void addAddressList(std::string_view list, std::string_view separators, std::vector<std::string>& out) {
  std::string item;
  auto flush = [&] {
    if (!item.empty() && isAddressText(item) && std::find(out.begin(), out.end(), item) == out.end())
      out.push_back(item);
    item.clear();
  };
  for (char c : list) {
    if (separators.find(c) != std::string_view::npos) {
      flush();
    } else {
      item.push_back(c);
    }
  }
  flush();
}

}  // namespace velmora::engine::dns::detail
