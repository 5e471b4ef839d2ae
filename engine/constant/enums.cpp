/*
 * Converts the engine's enums to text and back through one name table per enum. A name's position
 * in its table is the enumerator's numeric value, so the order here has to follow the enum
 * declarations. The toString functions index a table and fall back to a fixed text for a value
 * outside it; the parse functions search a table without regard to case and return an error when
 * nothing matches. The returned views point at string literals and stay valid for the whole run.
 */
#include "engine/constant/enums.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>

namespace velmora::engine {
namespace {

constexpr std::array<std::string_view, 3> kNetWork{"tcp", "udp", "all"};
constexpr std::array<std::string_view, 21> kType{
    "HTTP",      "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Snell",      "Vmess",
    "Vless",     "Redir",  "TProxy", "Trojan", "Tunnel",      "Tun",        "Tuic",
    "Hysteria2", "AnyTLS", "Mieru",  "Sudoku", "TrustTunnel", "ShadowQuic", "Inner"};
// Read by position: "Direct" stands for 0 and "Relay" for 8. A name inserted in the middle shifts
// all those after it, so the enum must change in the same place.
constexpr std::array<std::string_view, 37> kAdapterType{
    "Direct",  "Reject",    "RejectDrop", "Compatible", "Pass",        "PassRule",    "Rematch",      "Dns",
    "Relay",   "Selector",  "Fallback",   "URLTest",    "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell",
    "Socks5",  "Http",      "Vmess",      "Vless",      "Trojan",      "Hysteria",    "Hysteria2",    "WireGuard",
    "Tuic",    "Ssh",       "Mieru",      "AnyTLS",     "Sudoku",      "Masque",      "TrustTunnel",  "ShadowQuic",
    "OpenVPN", "Tailscale", "ZeroTier",   "EasyTier",   "GostRelay"};
constexpr std::array<std::string_view, 3> kFindProcessMode{"strict", "always", "off"};
constexpr std::array<std::string_view, 3> kTunnelMode{"global", "rule", "direct"};
constexpr std::array<std::string_view, 3> kTunnelStatus{"suspend", "inner", "running"};
constexpr std::array<std::string_view, 4> kDNSMode{"normal", "fake-ip", "redir-host", "hosts"};
// Only toString uses this table; no parse function here accepts a rule type.
constexpr std::array<std::string_view, 36> kRuleType{"Domain",
                                                     "DomainSuffix",
                                                     "DomainKeyword",
                                                     "DomainRegex",
                                                     "DomainWildcard",
                                                     "GeoSite",
                                                     "GeoIP",
                                                     "SrcGeoIP",
                                                     "IPASN",
                                                     "SrcIPASN",
                                                     "IPCIDR",
                                                     "SrcIPCIDR",
                                                     "IPSuffix",
                                                     "SrcIPSuffix",
                                                     "SrcPort",
                                                     "DstPort",
                                                     "InPort",
                                                     "DSCP",
                                                     "InUser",
                                                     "InName",
                                                     "InType",
                                                     "ProcessName",
                                                     "ProcessPath",
                                                     "ProcessNameRegex",
                                                     "ProcessPathRegex",
                                                     "ProcessNameWildcard",
                                                     "ProcessPathWildcard",
                                                     "RematchName",
                                                     "RuleSet",
                                                     "Network",
                                                     "Uid",
                                                     "SubRules",
                                                     "Match",
                                                     "AND",
                                                     "OR",
                                                     "NOT"};

// Ties the table's length to the last enumerator: 21 names require Type::Inner to be 20. An
// enumerator inserted before it without a name stops the build. Two names in the wrong order do
// not, since only the count is compared.
static_assert(kType.size() == static_cast<std::size_t>(Type::Inner) + 1);
static_assert(kAdapterType.size() == static_cast<std::size_t>(AdapterType::GostRelay) + 1);
static_assert(kRuleType.size() == static_cast<std::size_t>(RuleType::NOT) + 1);
static_assert(kDNSMode.size() == static_cast<std::size_t>(DNSMode::Hosts) + 1);

// A value cast from an integer outside the enum gives the fallback text instead of a read past the
// table. A negative value would turn into a huge index and fail the same test.
template <class E, std::size_t N>
std::string_view textOf(const std::array<std::string_view, N>& table, E value, std::string_view other) {
  auto i = static_cast<std::size_t>(value);
  return i < N ? table[i] : other;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, and bytes from 0x80 up are
           // negative where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Turns the position of the first matching name into the enumerator. A limit below N hides the
// names at the end of the table from the search; it must not exceed N. Empty text matches nothing,
// as no table holds an empty name. E cannot be deduced from the arguments, so callers name it.
template <class E, std::size_t N>
std::optional<E> find(const std::array<std::string_view, N>& table, std::string_view text, std::size_t limit = N) {
  for (std::size_t i = 0; i < limit; ++i)
    if (equalsIgnoreCase(table[i], text)) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

// The fallback texts "invalid" and "Unknown" are in none of the tables, so the parse functions
// reject them if they are read back.
std::string_view toString(NetWork v) { return textOf(kNetWork, v, "invalid"); }
std::string_view toString(Type v) { return textOf(kType, v, "Unknown"); }
std::string_view toString(AdapterType v) { return textOf(kAdapterType, v, "Unknown"); }
std::string_view toString(TunnelMode v) { return textOf(kTunnelMode, v, "Unknown"); }
std::string_view toString(TunnelStatus v) { return textOf(kTunnelStatus, v, "Unknown"); }
std::string_view toString(DNSMode v) { return textOf(kDNSMode, v, "Unknown"); }
std::string_view toString(RuleType v) { return textOf(kRuleType, v, "Unknown"); }
std::string_view toString(FindProcessMode v) { return textOf(kFindProcessMode, v, "Unknown"); }

// "Rule" and "RULE" both match position 1. The error does not quote the text and is the same as
// parseDNSMode's, so a caller reading both settings has to say which one failed.
Result<TunnelMode> parseTunnelMode(std::string_view text) {
  if (auto v = find<TunnelMode>(kTunnelMode, text)) return *v;
  return fail("invalid mode");
}

Result<FindProcessMode> parseFindProcessMode(std::string_view text) {
  if (auto v = find<FindProcessMode>(kFindProcessMode, text)) return *v;
  return fail("invalid find process mode");
}

// Hosts is 3, so the search covers positions 0 to 2 only. "hosts" is therefore refused here
// although toString writes it: that mode does not survive a round trip through text.
Result<DNSMode> parseDNSMode(std::string_view text) {
  // The hosts mode is set by the tunnel only.
  if (auto v = find<DNSMode>(kDNSMode, text, static_cast<std::size_t>(DNSMode::Hosts))) return *v;
  return fail("invalid mode");
}

// Takes the names toString writes, in upper or lower case: "socks5" matches position 3.
Result<Type> parseType(std::string_view text) {
  if (auto v = find<Type>(kType, text)) return *v;
  return failf("not support type {}", text);
}

// A whole name must match: "all" is accepted as a network of its own, while "tcp4" is an error.
Result<NetWork> parseNetWork(std::string_view text) {
  if (auto v = find<NetWork>(kNetWork, text)) return *v;
  return failf("unsupported network type: {}", text);
}

}  // namespace velmora::engine
