// The `proxies` entry of type "hysteria2": its keys, and the rules that turn them into the
// client's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/transport/hysteria2/client.h"

namespace YAML {
class Node;
}

namespace velmora::engine::hysteria2 {

struct Hysteria2Option {
  std::string name;
  std::string server;
  int port = 0;
  std::string ports;
  std::string hopInterval;
  std::string up;
  std::string down;
  std::string password;
  std::string obfs;
  std::string obfsPassword;
  int obfsMinPacketSize = 0;
  int obfsMaxPacketSize = 0;
  std::string sni;
  bool skipCertVerify = false;
  std::string nameCertVerify;
  std::string fingerprint;
  std::string certificate;
  std::string privateKey;
  std::vector<std::string> alpn;
  int cwnd = 0;
  std::string bbrProfile;
  int udpMtu = 0;
  int handshakeTimeout = 0;
  std::uint64_t initialStreamReceiveWindow = 0;
  std::uint64_t maxStreamReceiveWindow = 0;
  std::uint64_t initialConnectionReceiveWindow = 0;
  std::uint64_t maxConnectionReceiveWindow = 0;
  bool udp = true;
  // Common keys the adapter reports.
  bool tfo = false;
  bool mptcp = false;
  std::string interfaceName;
  int routingMark = 0;
  std::string dialerProxy;
  bool echEnabled = false;  // ech-opts.enable
};

// Reads the keys of one `proxies` entry; a key of the wrong type is an error naming it.
Result<Hysteria2Option> decodeOption(const YAML::Node& entry);

// The rate rule: bytes per second, 0 for empty or unreadable text.
std::uint64_t parseRate(std::string_view text);
// "p1,p2-p3,...".
Result<std::vector<PortRange>> parsePortRanges(std::string_view text);
struct HopInterval {
  std::chrono::seconds min{30};
  std::chrono::seconds max{30};
};
Result<HopInterval> parseHopInterval(std::string_view text);

// What the adapter needs besides the client's settings.
struct BuiltOptions {
  std::string address;  // "server:port" as shown for the node
  ClientOptions client;
  std::string obfs;  // "", "salamander" or "gecko"
  int obfsMinPacketSize = 0;
  int obfsMaxPacketSize = 0;
};

// Applies the build rules in order; the first failure ends the build.
Result<BuiltOptions> buildOptions(const Hysteria2Option& option);

}  // namespace velmora::engine::hysteria2
