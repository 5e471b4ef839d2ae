// The engine's enumerations and their text forms. Each value's number is its position;
// texts are what logs, rules and the control API print.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"

namespace velmora::engine {

enum class NetWork : std::uint8_t { TCP, UDP, All };

// Whether the tunnel looks up the process behind a connection: always, only when a rule
// asks (strict), or never.
enum class FindProcessMode : std::uint8_t { Strict, Always, Off };

// The inbound kind of a connection. Inner marks connections the engine opens itself
// through the tunnel (DNS over a proxy, chained dialer proxies, its own downloads).
enum class Type : std::uint8_t {
  HTTP,
  HTTPS,
  Socks4,
  Socks5,
  ShadowSocks,
  Snell,
  Vmess,
  Vless,
  Redir,
  TProxy,
  Trojan,
  Tunnel,
  Tun,
  Tuic,
  Hysteria2,
  AnyTLS,
  Mieru,
  Sudoku,
  TrustTunnel,
  ShadowQuic,
  Inner,
};
static_assert(static_cast<int>(Type::Inner) == 20);

enum class AdapterType : std::uint8_t {
  Direct,
  Reject,
  RejectDrop,
  Compatible,
  Pass,
  PassRule,
  Rematch,
  Dns,
  Relay,
  Selector,
  Fallback,
  URLTest,
  LoadBalance,
  Shadowsocks,
  ShadowsocksR,
  Snell,
  Socks5,
  Http,
  Vmess,
  Vless,
  Trojan,
  Hysteria,
  Hysteria2,
  WireGuard,
  Tuic,
  Ssh,
  Mieru,
  AnyTLS,
  Sudoku,
  Masque,
  TrustTunnel,
  ShadowQuic,
  OpenVPN,
  Tailscale,
  ZeroTier,
  EasyTier,
  GostRelay,
};

enum class TunnelMode : std::uint8_t { Global, Rule, Direct };

enum class TunnelStatus : std::uint8_t { Suspend, Inner, Running };

// How Host and DstIP of a Metadata relate: the address was a fake IP, the name came from
// the DNS mapping of the address, or the address came from the hosts table.
enum class DNSMode : std::uint8_t { Normal, FakeIP, RedirHost, Hosts };

enum class RuleType : std::uint8_t {
  Domain,
  DomainSuffix,
  DomainKeyword,
  DomainRegex,
  DomainWildcard,
  GeoSite,
  GeoIP,
  SrcGeoIP,
  IPASN,
  SrcIPASN,
  IPCIDR,
  SrcIPCIDR,
  IPSuffix,
  SrcIPSuffix,
  SrcPort,
  DstPort,
  InPort,
  DSCP,
  InUser,
  InName,
  InType,
  ProcessName,
  ProcessPath,
  ProcessNameRegex,
  ProcessPathRegex,
  ProcessNameWildcard,
  ProcessPathWildcard,
  RematchName,
  RuleSet,
  Network,
  Uid,
  SubRules,
  Match,
  AND,
  OR,
  NOT,
};

// Text forms. Values outside the enumeration print "invalid" (NetWork) or "Unknown".
std::string_view toString(NetWork value);
std::string_view toString(Type value);
std::string_view toString(AdapterType value);
std::string_view toString(TunnelMode value);
std::string_view toString(TunnelStatus value);
std::string_view toString(DNSMode value);
std::string_view toString(RuleType value);
std::string_view toString(FindProcessMode value);

// Case-insensitive readers of the configuration's texts.
// "global" / "rule" / "direct"; anything else fails with "invalid mode".
Result<TunnelMode> parseTunnelMode(std::string_view text);
// "normal" / "fake-ip" / "redir-host"; "hosts" is never accepted from text. Else "invalid mode".
Result<DNSMode> parseDNSMode(std::string_view text);
// The inbound kind by its text form ("HTTP", "Socks5", "Inner", ...), any case.
Result<Type> parseType(std::string_view text);
// "tcp" / "udp" / "all", any case.
Result<NetWork> parseNetWork(std::string_view text);
// "strict" / "always" / "off", any case; else "invalid find process mode".
Result<FindProcessMode> parseFindProcessMode(std::string_view text);

}  // namespace velmora::engine

#define VELMORA_ENGINE_ENUM_FORMATTER(E)                                                  \
  template <>                                                                             \
  struct fmt::formatter<velmora::engine::E> : fmt::formatter<std::string_view> {          \
    auto format(velmora::engine::E v, format_context& ctx) const {                        \
      return fmt::formatter<std::string_view>::format(velmora::engine::toString(v), ctx); \
    }                                                                                     \
  };
VELMORA_ENGINE_ENUM_FORMATTER(NetWork)
VELMORA_ENGINE_ENUM_FORMATTER(Type)
VELMORA_ENGINE_ENUM_FORMATTER(AdapterType)
VELMORA_ENGINE_ENUM_FORMATTER(TunnelMode)
VELMORA_ENGINE_ENUM_FORMATTER(TunnelStatus)
VELMORA_ENGINE_ENUM_FORMATTER(DNSMode)
VELMORA_ENGINE_ENUM_FORMATTER(RuleType)
#undef VELMORA_ENGINE_ENUM_FORMATTER
