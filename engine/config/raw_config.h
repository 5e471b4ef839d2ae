// The configuration document as written: every key with its type and default. Loading
// starts from DefaultRawConfig() and overwrites what the document holds; ParseRawConfig
// (config.h) validates the record and builds the runtime configuration.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "common/log.h"
#include "engine/component/fakeip/skipper.h"
#include "engine/config/yaml/document.h"
#include "engine/constant/enums.h"

namespace velmora::engine::config {

// The engine version the default User-Agent carries.
inline constexpr std::string_view kEngineVersion = "1.10.0";
// Larger documents are refused before the YAML reader sees them.
inline constexpr std::size_t kMaxDocumentBytes = 64u << 20;

// The two user-space stacks are lwIP-based: "lwip" drives it straight from the adapter,
// "userspace" runs it behind the engine's own packet loop.
enum class TUNStack : std::uint8_t { LwIP, System, Mixed, UserSpace };

std::string_view toString(TUNStack stack);
std::string_view logLevelText(log::Level level);
// Case-insensitive readers with the document's error texts.
Result<TUNStack> parseTUNStack(std::string_view text);    // "invalid tun stack"
Result<log::Level> parseLogLevel(std::string_view text);  // "invalid log-level"

// An ordered mapping (document order), for keys whose order matters.
template <class V>
using OrderedMap = std::vector<std::pair<std::string, V>>;

struct RawCors {
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
};

struct RawGeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
};

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
};

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint32_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<std::string> NameServer;
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  DNSMode EnhancedMode = DNSMode::RedirHost;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter;
  fakeip::FilterMode FakeIPFilterMode = fakeip::FilterMode::Blacklist;
  int FakeIPTTL = 1;
  std::vector<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  OrderedMap<std::vector<std::string>> NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  OrderedMap<std::vector<std::string>> ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
};

struct RawTun {
  bool Enable = false;
  std::string Device;
  TUNStack Stack = TUNStack::UserSpace;
  std::vector<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  std::uint32_t MTU = 0;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 0;
  std::vector<std::string> Inet6Address{"fdfe:dcba:9876::1/126"};
  bool StrictRoute = false;
  std::vector<std::string> RouteAddress;
  std::vector<std::string> RouteExcludeAddress;
  bool EndpointIndependentNat = false;
  std::int64_t UDPTimeout = 0;
  bool RecvMsgX = true;
  bool SendMsgX = false;
  int ProcessorsPerChannel = 1;

  // Read and kept; this client does not act on them.
  std::string DNSMode;
  int Iproute2TableIndex = 0;
  int Iproute2RuleIndex = 0;
  bool AutoRedirect = false;
  std::uint32_t AutoRedirectInputMark = 0;
  std::uint32_t AutoRedirectOutputMark = 0;
  int AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<std::string> LoopbackAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<std::uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<std::uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<std::uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<std::uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  std::int64_t ICMPTimeout = 0;
  bool DisableICMPForwarding = false;
  std::string CongestionController;
  int FileDescriptor = 0;
  std::vector<std::string> Inet4RouteAddress;
  std::vector<std::string> Inet6RouteAddress;
  std::vector<std::string> Inet4RouteExcludeAddress;
  std::vector<std::string> Inet6RouteExcludeAddress;
};

struct RawNTP {
  bool Enable = false;
  std::string Server = "pool.ntp.org";
  int Port = 123;
  int Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
};

struct RawExperimental {
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = true;
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> CustomTrustCert;
};

struct RawConfig {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  bool AllowLan = false;
  std::string BindAddress = "*";
  std::vector<std::string> LanAllowedIPs{"0.0.0.0/0", "::/0"};
  std::vector<std::string> LanDisAllowedIPs;
  std::vector<std::string> Authentication;
  std::vector<std::string> SkipAuthPrefixes;
  TunnelMode Mode = TunnelMode::Rule;
  log::Level LogLevel = log::Level::Info;
  bool IPv6 = true;
  bool UnifiedDelay = false;
  bool TCPConcurrent = false;
  engine::FindProcessMode FindProcessMode = FindProcessMode::Strict;
  std::string InterfaceName;
  int RoutingMark = 0;
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  RawCors ExternalControllerCors;
  std::string Secret;
  std::string ExternalUI;
  std::string ExternalUIName;
  std::string ExternalUIURL;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  int KeepAliveIdle = 0;
  int KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  RawGeoXUrl GeoXUrl;
  RawProfile Profile;
  OrderedMap<std::vector<std::string>> Hosts;

  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::string ExternalDohServer;
  int ExternalControllerRoutingMark = 0;

  RawDNS DNS;
  RawTun Tun;
  RawNTP NTP;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawTLS TLS;

  // Sections built by components of their own; kept as the document wrote them. The
  // proxies, often tens of thousands, are read one at a time from the document's tree.
  yaml::NodeList Proxy;
  std::vector<YAML::Node> ProxyGroup;
  std::vector<std::string> Rule;
  OrderedMap<std::vector<std::string>> SubRules;
  OrderedMap<YAML::Node> ProxyProvider;
  OrderedMap<YAML::Node> RuleProvider;
  std::vector<YAML::Node> Listeners;
  std::vector<YAML::Node> Tunnels;
  YAML::Node Sniffer;
  YAML::Node TuicServer;
  YAML::Node SSConfig;
  YAML::Node VmessConfig;
};

RawConfig DefaultRawConfig();

// The document's bytes onto DefaultRawConfig(). Absent keys keep their defaults, unknown
// keys are ignored; a value of the wrong kind is an error naming the key and its line.
Result<RawConfig> UnmarshalRawConfig(std::string_view document);

}  // namespace velmora::engine::config
