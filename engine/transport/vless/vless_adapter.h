// The "vless" outbound: options decoded from a `proxies` entry, the build checks, and the
// adapter that dials the node.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/constant/adapter.h"
#include "engine/transport/tls/options.h"
#include "engine/transport/vless/vless.h"
#include "engine/transport/vless/ws.h"

namespace YAML {
class Node;
}

namespace velmora::engine::vless {

struct RealityOptions {
  std::array<std::uint8_t, 32> publicKey{};
  std::array<std::uint8_t, 8> shortId{};
  bool supportX25519MLKEM768 = false;
};

struct AdapterOptions {
  std::string name, server;
  std::uint16_t port = 0;
  std::string uuid;
  std::string flow;
  bool tls = false;
  std::vector<std::string> alpn;
  bool udp = false, packetAddr = false, xudp = false;
  std::string packetEncoding, encryption, network;
  std::string servername, clientFingerprint, fingerprint, certificate, privateKey, nameCertVerify;
  bool skipCertVerify = false;
  bool tfo = false, mptcp = false;
  std::string interfaceName, dialerProxy, ipVersion;
  int routingMark = 0;

  // ws-opts / ws-headers
  std::string wsPath;
  std::vector<std::pair<std::string, std::string>> wsHeaders;
  std::size_t wsMaxEarlyData = 0;
  std::string wsEarlyDataHeader;
  bool wsHttpUpgrade = false;
  // http-opts
  std::string httpMethod;
  std::vector<std::string> httpPaths;
  std::vector<std::pair<std::string, std::vector<std::string>>> httpHeaders;
  // h2-opts
  std::vector<std::string> h2Hosts;
  std::string h2Path;
  // grpc-opts
  std::string grpcServiceName;

  bool echEnabled = false;
  bool shadowTls = false, restls = false, jls = false;
  std::optional<RealityOptions> reality;

  // Set when the entry is well formed but needs what this build lacks (a payload
  // cipher, a transport): "vless encryption x", "the quic transport". Such an entry
  // becomes a node that refuses to dial instead of failing the configuration.
  std::string unsupported;
};

// Host placeholder of "h2" without hosts.
inline constexpr std::string_view kH2PlaceholderHost = "www.example.com";

// Dials "host:port" of the server: the base dialer of the outbound, which honours
// `dialer-proxy`, `interface-name`, `routing-mark` and the rest.
using ServerDialer = std::function<asio::awaitable<Result<ConnPtr>>(std::string address)>;

// Decodes and checks an entry in the build order; the first failure is returned.
Result<AdapterOptions> parseOptions(const YAML::Node& entry);

// Builds the adapter for a `type: vless` entry. `resolve` serves UDP through packet-addr,
// which carries addresses only (the engine's resolver with the entry's ip-version).
Result<ProxyAdapterPtr> buildAdapter(const YAML::Node& entry, ServerDialer dial, HostResolver resolve = {});
Result<ProxyAdapterPtr> buildAdapter(AdapterOptions options, ServerDialer dial, HostResolver resolve = {});

// REALITY key and short id texts as the options carry them.
Result<std::array<std::uint8_t, 32>> parseRealityPublicKey(std::string_view text);
Result<std::array<std::uint8_t, 8>> parseRealityShortId(std::string_view text);

}  // namespace velmora::engine::vless
