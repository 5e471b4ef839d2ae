// A subscription shaped like the service's, of any size: REALITY and Hysteria 2 nodes plus
// a few other kinds, region groups that use each other, service groups and a long rule list
// of the usual kinds. Deterministic, so failures reproduce.
#pragma once

#include <string>

#include <fmt/format.h>

namespace velmora::testing {

inline std::string generateSubscription(int proxies, int groups, int rules) {
  std::string out;
  out.reserve(static_cast<std::size_t>(proxies) * 400 + static_cast<std::size_t>(rules) * 48 + 4096);
  out += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n";
  out +=
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
      "  fake-ip-filter: ['*.lan', '+.msftconnecttest.com']\n  default-nameserver: [223.5.5.5, 119.29.29.29]\n"
      "  nameserver: ['https://223.5.5.5/dns-query', 'tls://1.12.12.12']\n";
  out += "proxies:\n";
  static const char* regions[] = {"香港", "日本", "台湾", "美国", "新加坡", "韩国", "英国", "德国"};
  for (int i = 0; i < proxies; ++i) {
    const char* region = regions[i % 8];
    switch (i % 4) {
      case 0:
      case 1:
        out += fmt::format(
            "  - {{name: \"{} {:04d}\", type: vless, server: 203.0.{}.{}, port: 443, "
            "uuid: 5a1c6a2e-3f0b-4d6a-9b7e-2c8f4a9d{:04x}, network: tcp, tls: true, udp: true, flow: xtls-rprx-vision, "
            "servername: www.example.com, client-fingerprint: chrome, reality-opts: {{public-key: "
            "j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF8, short-id: 6ba85179e30d4fc2}}}}\n",
            region, i, (i / 250) % 256, i % 250 + 1, i % 0xFFFF);
        break;
      case 2:
        out += fmt::format(
            "  - {{name: \"{} {:04d}\", type: hysteria2, server: 198.51.{}.{}, port: 8443, password: p{}, "
            "sni: node{}.example.net, up: 50 Mbps, down: 200 Mbps, obfs: salamander, obfs-password: salt{}}}\n",
            region, i, (i / 250) % 256, i % 250 + 1, i, i, i);
        break;
      default:
        out += fmt::format(
            "  - {{name: \"{} {:04d}\", type: ss, server: 192.0.2.{}, port: {}, cipher: aes-128-gcm, "
            "password: pw{}, udp: true}}\n",
            region, i, i % 250 + 1, 10000 + i, i);
        break;
    }
  }
  out += "proxy-groups:\n";
  // The primary selector lists the automatic groups, which are defined after it.
  out += "  - {name: \"🚀 节点选择\", type: select, proxies: [\"♻️ 自动选择\", \"🔯 故障转移\"";
  for (int g = 0; g < groups - 3; ++g) out += fmt::format(", \"区域 {}\"", g);
  out += ", DIRECT]}\n";
  auto members = [&](int from, int count) {
    std::string list;
    for (int k = 0; k < count && k < proxies; ++k) {
      if (!list.empty()) list += ", ";
      list += fmt::format("\"{} {:04d}\"", regions[(from + k) % proxies % 8], (from + k) % proxies);
    }
    return list;
  };
  out += fmt::format(
      "  - {{name: \"♻️ 自动选择\", type: url-test, url: https://www.gstatic.com/generate_204, interval: 300, "
      "tolerance: 50, proxies: [{}]}}\n",
      members(0, std::min(proxies, 64)));
  out += fmt::format(
      "  - {{name: \"🔯 故障转移\", type: fallback, url: https://www.gstatic.com/generate_204, interval: 300, "
      "proxies: [{}]}}\n",
      members(1, std::min(proxies, 8)));
  for (int g = 0; g < groups - 3; ++g) {
    const int per = std::max(1, proxies / std::max(1, groups - 3));
    if (g % 5 == 4)
      out += fmt::format("  - {{name: \"区域 {}\", type: load-balance, strategy: round-robin, proxies: [{}]}}\n", g,
                         members(g * per, per));
    else if (g % 2 == 1)
      out += fmt::format("  - {{name: \"区域 {}\", type: select, proxies: [\"区域 {}\", {}]}}\n", g, g - 1,
                         members(g * per, per));
    else
      out += fmt::format(
          "  - {{name: \"区域 {}\", type: url-test, url: https://www.gstatic.com/generate_204, interval: 600, "
          "proxies: [{}]}}\n",
          g, members(g * per, per));
  }
  out += "rules:\n";
  static const char* targets[] = {"🚀 节点选择", "DIRECT", "REJECT", "♻️ 自动选择", "区域 0"};
  for (int r = 0; r < rules - 1; ++r) {
    const char* target = targets[r % 5];
    switch (r % 10) {
      case 0: out += fmt::format("  - DOMAIN,host{}.example{}.com,{}\n", r, r % 97, target); break;
      case 1: out += fmt::format("  - DOMAIN-KEYWORD,kw{},{}\n", r, target); break;
      case 2:
        out += fmt::format("  - IP-CIDR,{}.{}.{}.0/24,{},no-resolve\n", 10 + r % 200, (r / 200) % 256, r % 256, target);
        break;
      case 3: out += fmt::format("  - IP-CIDR6,2001:db8:{:x}::/48,{},no-resolve\n", r % 0xFFFF, target); break;
      case 4: out += fmt::format("  - DST-PORT,{},{}\n", 1000 + r % 60000, target); break;
      default: out += fmt::format("  - DOMAIN-SUFFIX,site{}.example{}.org,{}\n", r, r % 89, target); break;
    }
  }
  out += "  - MATCH,🚀 节点选择\n";
  return out;
}

}  // namespace velmora::testing
