// The runtime configuration and the loader that builds it from a RawConfig.
//
//   auto raw = UnmarshalRawConfig(document);          // "unmarshal config: ..." on error
//   raw->MixedPort = port; ...                        // the engine host's overlay
//   auto cfg = ParseRawConfig(*raw, executor);        // "parse config: ..." on error
//
// The Config is the caller's until the applier hands its parts to the tunnel and the
// listeners; nothing of the running engine changes while it is built.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "engine/adapter/provider/provider.h"
#include "engine/config/dns.h"
#include "engine/config/hosts.h"
#include "engine/config/raw_config.h"
#include "engine/constant/adapter.h"
#include "engine/listener/inbound.h"
#include "engine/rules/common/rule_set.h"
#include "engine/rules/logic/logic.h"
#include "engine/rules/rule_list.h"
#include "engine/tunnel/tunnel.h"

namespace velmora::engine::config {

struct Tun {
  bool Enable = false;
  std::string Device;
  TUNStack Stack = TUNStack::UserSpace;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  std::uint32_t MTU = 0;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 0;
  std::vector<inbound::Prefix> Inet4Address;  // the fake-IP range's address with /30
  std::vector<inbound::Prefix> Inet6Address;
  bool StrictRoute = false;
  std::vector<inbound::Prefix> RouteAddress;
  std::vector<inbound::Prefix> RouteExcludeAddress;
  bool EndpointIndependentNat = false;
  std::int64_t UDPTimeout = 0;
  bool RecvMsgX = true;
  bool SendMsgX = false;
  int ProcessorsPerChannel = 1;
  // Kept from the document for components that read them; this client does not.
  RawTun Raw;
};

struct Inbound {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  config::Tun Tun;
  YAML::Node TuicServer;
  bool AllowLan = false;
  std::string BindAddress;
  std::vector<inbound::Prefix> LanAllowedIPs;
  std::vector<inbound::Prefix> LanDisAllowedIPs;
  std::vector<inbound::Prefix> SkipAuthPrefixes;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};

struct General {
  config::Inbound Inbound;
  TunnelMode Mode = TunnelMode::Rule;
  log::Level LogLevel = log::Level::Info;
  bool IPv6 = true;
  bool UnifiedDelay = false;
  bool TCPConcurrent = false;
  engine::FindProcessMode FindProcessMode = FindProcessMode::Strict;
  std::string Interface;
  int RoutingMark = 0;
  RawGeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool ETagSupport = true;
  std::string GlobalUA;
  int KeepAliveIdle = 0;
  int KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;  // resolved against the home directory
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string Secret;
  RawCors Cors;
};

struct User {
  std::string Username;
  std::string Password;
};

// A `listeners` entry. This client builds only the mixed listener from the general keys;
// entries are checked and kept for the applier, which reports the ones it cannot open.
struct Listener {
  std::string Name;
  std::string Type;
  int Port = 0;
  YAML::Node Options;
};

// A `tunnels` entry: a fixed destination reached from a local address.
struct TunnelEntry {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
};

struct Config {
  config::General General;
  config::Controller Controller;
  RawExperimental Experimental;
  RawIPTables IPTables;
  RawNTP NTP;
  DNSConfig DNS;
  std::shared_ptr<const config::Hosts> Hosts;
  RawProfile Profile;
  std::vector<RulePtr> Rules;  // each a rules::RuleWrapper
  // The index the tunnel matches Rules with, built with them.
  std::shared_ptr<const rules::RuleList> RuleIndex;
  // SUB-RULE rules hold this map weakly: keep it alive as long as the rules.
  std::shared_ptr<rules::SubRuleMap> SubRules;
  std::vector<User> Users;
  ProxyMap Proxies;
  std::vector<Listener> Listeners;
  provider::ProviderMap Providers;
  rules::RuleProviderMap RuleProviders;
  std::vector<TunnelEntry> Tunnels;
  YAML::Node Sniffer;
  RawTLS TLS;

  // The hosts table as the tunnel consults it.
  std::function<std::optional<tunnel::HostsAnswer>(std::string_view, bool)> HostsFunction() const;
};

// Validates the record and builds the configuration; may clear the IPv6 fields of the
// record (see the `ipv6` key). `executor` runs the groups' and providers' background work.
Result<std::unique_ptr<Config>> ParseRawConfig(RawConfig& raw, asio::any_io_executor executor);

// The parts, for callers and tests that need one step alone.
Result<std::vector<RulePtr>> parseRules(const std::vector<std::string>& lines, const ProxyMap& proxies,
                                        const std::shared_ptr<rules::SubRuleMap>& subRules,
                                        const rules::RuleProviderMap& ruleProviders, std::string_view label);
// The group entries ordered so that each comes after every group it lists.
Result<std::vector<YAML::Node>> proxyGroupsDagSort(const std::vector<YAML::Node>& groups);
Result<> validateDialerProxies(const ProxyMap& proxies);

// Whether some interface has a global unicast IPv6 address; true without looking when
// SKIP_SYSTEM_IPV6_CHECK is true or the interfaces cannot be listed.
bool verifyIP6();

// Process-wide general settings of the running engine the loader's later steps read (the
// geodata mode and sources, the User-Agent of the engine's downloads).
std::string GlobalUserAgent();
void SetGlobalUserAgent(std::string ua);

}  // namespace velmora::engine::config
