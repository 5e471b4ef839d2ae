// The documents the engine start benchmarks load: a large subscription (1,000 nodes of
// three kinds, 50 groups, any number of rules) and a one-node baseline.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace velmora::bench {

inline std::string nodeName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "node %04d", i);
  return name;
}

// Shaped like the service's documents: the primary selector over an automatic group,
// region groups and some nodes; url-test groups over DIRECT-type nodes (their probes go
// to the loopback target); VLESS/REALITY and Hysteria 2 nodes pointing at closed loopback
// ports, never dialed by the run.
// `kinds`: "mix" (six in ten DIRECT-type, three VLESS, one Hysteria 2), "direct", or
// "vless"/"hysteria2" (the mix's non-DIRECT nodes all of that kind).
inline std::string largeDocument(int targetPort, const std::string& kinds, int kRules) {
  constexpr int kNodes = 1000, kUrlTests = 10, kSelects = 39;
  std::string doc = "mixed-port: 7890\nmode: rule\nlog-level: warning\nproxies:\n";
  // direct, vless, hysteria2
  auto kind = [&kinds](int i) {
    if (kinds == "direct" || i % 10 < 6) return 0;
    if (kinds == "vless") return 1;
    if (kinds == "hysteria2") return 2;
    return i % 10 < 9 ? 1 : 2;
  };
  for (int i = 0; i < kNodes; ++i) {
    const std::string name = nodeName(i);
    switch (kind(i)) {
      case 0: doc += "  - {name: \"" + name + "\", type: direct}\n"; break;
      case 1:
        doc += "  - {name: \"" + name + "\", type: vless, server: 127.0.0.1, port: " + std::to_string(1 + i) +
               ", uuid: 5a1c6a2e-3f0b-4d6a-9b7e-2c8f4a9d1e01, network: tcp, tls: true, udp: true, flow: "
               "xtls-rprx-vision, servername: www.example.com, client-fingerprint: chrome, reality-opts: "
               "{public-key: j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF8, short-id: 6ba85179e30d4fc2}}\n";
        break;
      default:
        doc += "  - {name: \"" + name + "\", type: hysteria2, server: 127.0.0.1, port: " + std::to_string(1 + i) +
               ", password: 0f1e2d3c4b5a, sni: node.example.net, up: 50 Mbps, down: 200 Mbps}\n";
    }
  }
  std::vector<std::string> groups{"🚀 节点选择"};
  doc += "proxy-groups:\n";
  std::string primary = "  - {name: \"🚀 节点选择\", type: select, proxies: [";
  for (int g = 0; g < kUrlTests; ++g) {
    const std::string name = "♻️ 自动 " + std::to_string(g);
    groups.push_back(name);
    primary += "\"" + name + "\", ";
    doc += "  - {name: \"" + name + "\", type: url-test, url: \"http://127.0.0.1:" + std::to_string(targetPort) +
           "/generate_204\", interval: 300, tolerance: 50, proxies: [";
    // Twenty DIRECT-type nodes each.
    int added = 0;
    for (int i = g * 20; added < 20; ++i) {
      if (kind(i % kNodes) != 0) continue;
      doc += std::string(added ? ", " : "") + "\"" + nodeName(i % kNodes) + "\"";
      ++added;
    }
    doc += "]}\n";
  }
  for (int g = 0; g < kSelects; ++g) {
    const std::string name = "region " + std::to_string(g);
    groups.push_back(name);
    primary += "\"" + name + "\", ";
    doc += "  - {name: \"" + name + "\", type: select, proxies: [";
    for (int k = 0; k < 25; ++k) doc += std::string(k ? ", " : "") + "\"" + nodeName((g * 25 + k) % kNodes) + "\"";
    doc += "]}\n";
  }
  for (int i = 0; i < 20; ++i) primary += "\"" + nodeName(i * 10) + "\", ";
  primary += "DIRECT]}\n";
  doc += primary;

  doc += "rules:\n";
  auto target = [&](int i) {
    return i % 7 == 0 ? std::string("DIRECT") : (i % 11 == 0 ? "REJECT" : groups[i % groups.size()]);
  };
  for (int i = 0; i < kRules - 2; ++i) {
    const std::string t = target(i);
    if (i < 12000) {
      doc += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example," + t + "\n";
    } else if (i < 15000) {
      doc += "  - DOMAIN,host" + std::to_string(i) + ".example.org," + t + "\n";
    } else if (i < 16000) {
      doc += "  - DOMAIN-KEYWORD,keyword" + std::to_string(i) + "," + t + "\n";
    } else {
      const int n = i - 16000;
      doc +=
          "  - IP-CIDR,10." + std::to_string(n / 256) + "." + std::to_string(n % 256) + ".0/24," + t + ",no-resolve\n";
    }
  }
  doc += "  - IP-CIDR,127.0.0.0/8,🚀 节点选择,no-resolve\n  - MATCH,DIRECT\n";
  return doc;
}

inline std::string smallDocument() {
  return "mixed-port: 7890\nproxies:\n  - {name: \"node 0000\", type: direct}\nproxy-groups:\n"
         "  - {name: \"🚀 节点选择\", type: select, proxies: [\"node 0000\"]}\nrules:\n  - MATCH,🚀 节点选择\n";
}

}  // namespace velmora::bench
