/*
 * Turns the text of a YAML configuration into a RawConfig record that starts out holding the
 * defaults. The text is screened for size and encryption, read into a node tree, and walked by a
 * decoder that writes a field only when its key is present and not null, so other fields keep
 * their defaults. The decoder carries the path to the value being read and the first error, which
 * is looked at once after the walk. Enumerations go through text parsers that are handed to the
 * decoder, and sections are entered by pushing their key onto the path and popping it afterwards.
 */
#include "engine/config/raw_config.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "engine/common/text.h"
#include "engine/component/geodata/geodata.h"
#include "engine/config/yaml/document.h"
#include "velmora/settings.h"

namespace velmora::engine::config {

namespace {

// Compared with the very start of the text, which tells an armored age file from YAML before the
// parser sees it.
constexpr std::string_view kAgeArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";

// The names the operating system's connectivity probe asks for: answering them with fake
// addresses makes the system report "no internet".
const std::vector<std::string>& defaultFakeIPFilter() {
  // Built on the first call and then shared; the default record takes a copy, so decoding a
  // document does not alter this list.
  static const std::vector<std::string> names{"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  return names;
}

// Wording for error messages. The return after the switch answers for a kind value outside the
// cases.
std::string_view kindName(const yaml::Node& node) {
  switch (node.kind) {
    case yaml::Kind::Sequence: return "sequence";
    case yaml::Kind::Map: return "mapping";
    case yaml::Kind::Scalar: return "scalar";
    case yaml::Kind::Null: return "null";
  }
  return "undefined";
}

// Reads the document tree onto the record, key by key. The first mismatch is kept and
// every later read becomes a no-op, so the caller checks once at the end.
class Decoder {
 public:
  // Takes shared ownership of the tree because the node lists it decodes point into that tree.
  explicit Decoder(std::shared_ptr<const yaml::Document> document) : document_(std::move(document)) {}

  const std::optional<Error>& error() const { return error_; }

  // A null map, a missing key and a null value are treated alike: out is left as it was, so a key
  // written with no value keeps its default. The key stays on the path while decode runs, so that
  // a mismatch deeper down can name the whole way to it. The type of out picks the decode
  // overload.
  template <class T>
  void field(const yaml::Node* map, const char* key, T& out) {
    if (error_ || map == nullptr) return;
    const yaml::Node* node = map->find(key);
    if (node == nullptr || node->IsNull()) return;
    path_.emplace_back(key);
    decode(*node, out);
    path_.pop_back();
  }

  // Enumerations: a text read through `parse`, which supplies the error text.
  template <class E, class F>
  void enumField(const yaml::Node* map, const char* key, E& out, F parse) {
    if (error_ || map == nullptr) return;
    const yaml::Node* node = map->find(key);
    if (node == nullptr || node->IsNull()) return;
    std::string text;
    // Reading through field makes a list or mapping here fail with the usual string mismatch, path
    // and line included.
    field(map, key, text);
    if (error_) return;
    auto value = parse(text);
    if (!value) {
      // The parser's error is kept as it stands, without a line or path: a log-level of loud gives
      // just "invalid log-level".
      error_ = value.error();
      return;
    }
    out = *value;
  }

  // Records the failure unless one is already held, so the first mismatch wins. Path parts are
  // joined with dots except before an index: dns, nameserver, [2] becomes dns.nameserver[2].
  void mismatch(const yaml::Node& node, std::string_view type) {
    if (error_) return;
    std::string where;
    for (const auto& p : path_) {
      if (!where.empty() && p.front() != '[') where += '.';
      where += p;
    }
    std::string value = node.IsScalar() ? fmt::format("\"{}\"", node.scalar) : std::string(kindName(node));
    // The limit counts the quotes added above. A scalar of 80 characters is 82 with them, so it is
    // cut to 77 plus three dots, 80 in total.
    if (value.size() > 80) value = value.substr(0, 77) + "...";
    error_ =
        Error(fmt::format("yaml: line {}: cannot unmarshal {} into {} of type {}", node.line + 1, value, where, type));
  }

  // Scalars convert as yaml-cpp converts them (yes/no/on/off booleans, 0x and 0o numbers).
  void decode(const yaml::Node& node, bool& out) {
    // Judges the scalar by its text alone, so a quoted yes converts just like a plain one.
    if (!node.IsScalar() || !YAML::convert<bool>::decode(YAML::Node(node.scalar), out)) mismatch(node, "bool");
  }
  // Covers the integer types; bool is excluded so that it goes to the overload above and is not
  // read as a number.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  void decode(const yaml::Node& node, T& out) {
    // Converting into a local keeps the default in out when the text is refused.
    T value{};
    // yaml-cpp reads "-1" into an unsigned type as a huge number; refuse the sign.
    if (!node.IsScalar() || (std::is_unsigned_v<T> && !node.scalar.empty() && node.scalar[0] == '-') ||
        !YAML::convert<T>::decode(YAML::Node(node.scalar), value)) {
      mismatch(node, std::is_unsigned_v<T> ? "uint" : "int");
      return;
    }
    out = value;
  }
  // Accepts whatever scalar is there without looking at its form, so an unquoted 123 arrives as
  // the text "123".
  void decode(const yaml::Node& node, std::string& out) {
    if (!node.IsScalar()) {
      mismatch(node, "string");
      return;
    }
    out = node.scalar;
  }
  // Accepts a node of whatever kind, so checking its shape is left to the code that later reads
  // it.
  void decode(const yaml::Node& node, YAML::Node& out) { out = builder_.Build(&node); }
  void decode(const yaml::Node& node, yaml::NodeList& out) {
    if (!node.IsSequence()) {
      mismatch(node, "list");
      return;
    }
    // The list gets the document pointer along with the node, since the node lives inside that
    // tree and the list may outlast this decoder.
    out = yaml::NodeList(document_, &node);
  }
  // Items are gathered in a local and assigned at the end, so the document's list replaces a
  // default list instead of extending it, and a bad item leaves the default in place.
  template <class T>
  void decode(const yaml::Node& node, std::vector<T>& out) {
    if (!node.IsSequence()) {
      mismatch(node, "list");
      return;
    }
    std::vector<T> values;
    values.reserve(node.children.size());
    std::size_t i = 0;
    for (const yaml::Node* item : node.children) {
      // The index becomes a path part of its own, so an error in the third item shows [2] right
      // after the key.
      path_.push_back(fmt::format("[{}]", i++));
      T value{};
      decode(*item, value);
      path_.pop_back();
      if (error_) return;
      values.push_back(std::move(value));
    }
    out = std::move(values);
  }
  // A list of texts, the commonest list by far (rules): no per-item path unless one is wrong.
  void decode(const yaml::Node& node, std::vector<std::string>& out) {
    if (!node.IsSequence()) {
      mismatch(node, "list");
      return;
    }
    std::vector<std::string> values;
    values.reserve(node.children.size());
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      const yaml::Node* item = node.children[i];
      // A null item ends up here too: the skipping of nulls in field applies to the key's value,
      // not to items inside a list.
      if (!item->IsScalar()) {
        path_.push_back(fmt::format("[{}]", i));
        mismatch(*item, "string");
        path_.pop_back();
        return;
      }
      values.push_back(item->scalar);
    }
    out = std::move(values);
  }
  // A value that may be one string or a list of them (hosts, nameserver policies).
  void decodeStrings(const yaml::Node& node, std::vector<std::string>& out) {
    // One text becomes a list of one. Other kinds go to the list overload, so a mapping is
    // reported as a failed list.
    if (node.IsScalar()) {
      out = {node.scalar};
      return;
    }
    decode(node, out);
  }
  // Keeps the entries in document order and, like the lists, replaces the default as a whole once
  // the last entry has been read.
  template <class V>
  void decode(const yaml::Node& node, OrderedMap<V>& out) {
    if (!node.IsMap()) {
      mismatch(node, "map");
      return;
    }
    OrderedMap<V> values;
    values.reserve(node.size());
    // Keys and values alternate in children: for a: 1, b: 2 they are a, 1, b, 2, so i takes 0 and
    // 2 and the value sits at i + 1. The bound guarantees that a value follows the key.
    for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
      const yaml::Node& keyNode = *node.children[i];
      if (!keyNode.IsScalar()) {
        mismatch(keyNode, "string");
        return;
      }
      std::string key = keyNode.scalar;
      path_.push_back(key);
      V value{};
      // Maps to string lists let a value be a single text; with other value types the ordinary
      // overload decides.
      if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        decodeStrings(*node.children[i + 1], value);
      } else {
        decode(*node.children[i + 1], value);
      }
      path_.pop_back();
      // The path is popped before this check, which keeps pushes and pops balanced on the failing
      // way out as well.
      if (error_) return;
      values.emplace_back(std::move(key), std::move(value));
    }
    out = std::move(values);
  }
  // A nested record: must be a mapping.
  bool section(const yaml::Node* map, const char* key, const yaml::Node*& out) {
    // Returns true, with out set, only for a mapping. False covers an absent or null section,
    // which keeps its defaults, as well as a mismatch, which is recorded. The key is not left on
    // the path, so the caller pushes it before reading the section and pops it afterwards.
    if (error_ || map == nullptr) return false;
    const yaml::Node* node = map->find(key);
    if (node == nullptr || node->IsNull()) return false;
    if (!node->IsMap()) {
      path_.emplace_back(key);
      mismatch(*node, "map");
      path_.pop_back();
      return false;
    }
    out = node;
    return true;
  }
  void push(std::string p) { path_.push_back(std::move(p)); }
  void pop() { path_.pop_back(); }

 private:
  // Keeps the tree alive during the walk; decoded node lists share it.
  std::shared_ptr<const yaml::Document> document_;
  // Keys and [index] parts from the root to the current value, used for error text alone. A push
  // without its pop would put a wrong prefix on later errors.
  std::vector<std::string> path_;
  // Once set, field, enumField and section return at once, which is why the functions below need
  // no check after each read.
  std::optional<Error> error_;
  yaml::YamlCppBuilder builder_;
};

// Expects n to be a mapping already checked by section, with "dns" on the path, so a bad entry is
// reported as, say, dns.fallback-filter.ipcidr. Because the first mismatch wins, the order of the
// reads here, not that of the document, decides which error is reported.
void decodeDNS(Decoder& d, const yaml::Node* n, RawDNS& dns) {
  d.field(n, "enable", dns.Enable);
  d.field(n, "prefer-h3", dns.PreferH3);
  d.field(n, "ipv6", dns.IPv6);
  d.field(n, "ipv6-timeout", dns.IPv6Timeout);
  d.field(n, "use-hosts", dns.UseHosts);
  d.field(n, "use-system-hosts", dns.UseSystemHosts);
  d.field(n, "respect-rules", dns.RespectRules);
  d.field(n, "nameserver", dns.NameServer);
  d.field(n, "fallback", dns.Fallback);
  const yaml::Node* ff = nullptr;
  if (d.section(n, "fallback-filter", ff)) {
    d.push("fallback-filter");
    d.field(ff, "geoip", dns.FallbackFilter.GeoIP);
    d.field(ff, "geoip-code", dns.FallbackFilter.GeoIPCode);
    d.field(ff, "ipcidr", dns.FallbackFilter.IPCIDR);
    d.field(ff, "domain", dns.FallbackFilter.Domain);
    d.field(ff, "geosite", dns.FallbackFilter.GeoSite);
    d.pop();
  }
  d.field(n, "fallback-lazy-query", dns.FallbackLazyQuery);
  d.field(n, "listen", dns.Listen);
  d.enumField(n, "enhanced-mode", dns.EnhancedMode, parseDNSMode);
  d.field(n, "fake-ip-range", dns.FakeIPRange);
  d.field(n, "fake-ip-range6", dns.FakeIPRange6);
  d.field(n, "fake-ip-filter", dns.FakeIPFilter);
  d.enumField(n, "fake-ip-filter-mode", dns.FakeIPFilterMode, fakeip::parseFilterMode);
  d.field(n, "fake-ip-ttl", dns.FakeIPTTL);
  d.field(n, "default-nameserver", dns.DefaultNameserver);
  d.field(n, "cache-algorithm", dns.CacheAlgorithm);
  d.field(n, "cache-max-size", dns.CacheMaxSize);
  d.field(n, "nameserver-policy", dns.NameServerPolicy);
  d.field(n, "proxy-server-nameserver", dns.ProxyServerNameserver);
  d.field(n, "proxy-server-nameserver-policy", dns.ProxyServerNameserverPolicy);
  d.field(n, "direct-nameserver", dns.DirectNameServer);
  d.field(n, "direct-nameserver-follow-policy", dns.DirectNameServerFollowPolicy);
}

// Works like decodeDNS, with "tun" pushed by the caller. The values are only converted to the
// field's type here; whether they make sense together is not examined.
void decodeTun(Decoder& d, const yaml::Node* n, RawTun& t) {
  d.field(n, "enable", t.Enable);
  d.field(n, "device", t.Device);
  d.enumField(n, "stack", t.Stack, parseTUNStack);
  d.field(n, "dns-hijack", t.DNSHijack);
  d.field(n, "auto-route", t.AutoRoute);
  d.field(n, "auto-detect-interface", t.AutoDetectInterface);
  d.field(n, "mtu", t.MTU);
  d.field(n, "gso", t.GSO);
  d.field(n, "gso-max-size", t.GSOMaxSize);
  d.field(n, "inet6-address", t.Inet6Address);
  d.field(n, "strict-route", t.StrictRoute);
  d.field(n, "route-address", t.RouteAddress);
  d.field(n, "route-exclude-address", t.RouteExcludeAddress);
  d.field(n, "endpoint-independent-nat", t.EndpointIndependentNat);
  d.field(n, "udp-timeout", t.UDPTimeout);
  d.field(n, "recvmsgx", t.RecvMsgX);
  d.field(n, "sendmsgx", t.SendMsgX);
  d.field(n, "processors-per-channel", t.ProcessorsPerChannel);
  d.field(n, "dns-mode", t.DNSMode);
  d.field(n, "iproute2-table-index", t.Iproute2TableIndex);
  d.field(n, "iproute2-rule-index", t.Iproute2RuleIndex);
  d.field(n, "auto-redirect", t.AutoRedirect);
  d.field(n, "auto-redirect-input-mark", t.AutoRedirectInputMark);
  d.field(n, "auto-redirect-output-mark", t.AutoRedirectOutputMark);
  d.field(n, "auto-redirect-iproute2-fallback-rule-index", t.AutoRedirectIPRoute2FallbackRuleIndex);
  d.field(n, "loopback-address", t.LoopbackAddress);
  d.field(n, "route-address-set", t.RouteAddressSet);
  d.field(n, "route-exclude-address-set", t.RouteExcludeAddressSet);
  d.field(n, "include-interface", t.IncludeInterface);
  d.field(n, "exclude-interface", t.ExcludeInterface);
  d.field(n, "include-uid", t.IncludeUID);
  d.field(n, "include-uid-range", t.IncludeUIDRange);
  d.field(n, "exclude-uid", t.ExcludeUID);
  d.field(n, "exclude-uid-range", t.ExcludeUIDRange);
  d.field(n, "exclude-src-port", t.ExcludeSrcPort);
  d.field(n, "exclude-src-port-range", t.ExcludeSrcPortRange);
  d.field(n, "exclude-dst-port", t.ExcludeDstPort);
  d.field(n, "exclude-dst-port-range", t.ExcludeDstPortRange);
  d.field(n, "include-android-user", t.IncludeAndroidUser);
  d.field(n, "include-package", t.IncludePackage);
  d.field(n, "exclude-package", t.ExcludePackage);
  d.field(n, "include-mac-address", t.IncludeMACAddress);
  d.field(n, "exclude-mac-address", t.ExcludeMACAddress);
  d.field(n, "icmp-timeout", t.ICMPTimeout);
  d.field(n, "disable-icmp-forwarding", t.DisableICMPForwarding);
  d.field(n, "congestion-controller", t.CongestionController);
  d.field(n, "file-descriptor", t.FileDescriptor);
  d.field(n, "inet4-route-address", t.Inet4RouteAddress);
  d.field(n, "inet6-route-address", t.Inet6RouteAddress);
  d.field(n, "inet4-route-exclude-address", t.Inet4RouteExcludeAddress);
  d.field(n, "inet6-route-exclude-address", t.Inet6RouteExcludeAddress);
}

// Reads the top-level keys and enters the sections. A key that no line here asks for is passed
// over without an error, so a new setting needs its own read as well as its field in the record.
void decodeRoot(Decoder& d, const yaml::Node* n, RawConfig& c) {
  d.field(n, "port", c.Port);
  d.field(n, "socks-port", c.SocksPort);
  d.field(n, "redir-port", c.RedirPort);
  d.field(n, "tproxy-port", c.TProxyPort);
  d.field(n, "mixed-port", c.MixedPort);
  d.field(n, "allow-lan", c.AllowLan);
  d.field(n, "bind-address", c.BindAddress);
  d.field(n, "lan-allowed-ips", c.LanAllowedIPs);
  d.field(n, "lan-disallowed-ips", c.LanDisAllowedIPs);
  d.field(n, "authentication", c.Authentication);
  d.field(n, "skip-auth-prefixes", c.SkipAuthPrefixes);
  d.enumField(n, "mode", c.Mode, parseTunnelMode);
  d.enumField(n, "log-level", c.LogLevel, parseLogLevel);
  d.field(n, "ipv6", c.IPv6);
  d.field(n, "unified-delay", c.UnifiedDelay);
  d.field(n, "tcp-concurrent", c.TCPConcurrent);
  d.enumField(n, "find-process-mode", c.FindProcessMode, parseFindProcessMode);
  d.field(n, "interface-name", c.InterfaceName);
  d.field(n, "routing-mark", c.RoutingMark);
  d.field(n, "external-controller", c.ExternalController);
  d.field(n, "external-controller-tls", c.ExternalControllerTLS);
  d.field(n, "external-controller-unix", c.ExternalControllerUnix);
  d.field(n, "external-controller-pipe", c.ExternalControllerPipe);
  const yaml::Node* cors = nullptr;
  // The pattern for the sections below: section checks the kind, push names it for errors, the
  // fields are read from its node, and pop restores the path.
  if (d.section(n, "external-controller-cors", cors)) {
    d.push("external-controller-cors");
    d.field(cors, "allow-origins", c.ExternalControllerCors.AllowOrigins);
    d.field(cors, "allow-private-network", c.ExternalControllerCors.AllowPrivateNetwork);
    d.pop();
  }
  d.field(n, "secret", c.Secret);
  d.field(n, "external-ui", c.ExternalUI);
  d.field(n, "external-ui-name", c.ExternalUIName);
  d.field(n, "external-ui-url", c.ExternalUIURL);
  d.field(n, "global-client-fingerprint", c.GlobalClientFingerprint);
  d.field(n, "global-ua", c.GlobalUA);
  d.field(n, "etag-support", c.ETagSupport);
  d.field(n, "keep-alive-idle", c.KeepAliveIdle);
  d.field(n, "keep-alive-interval", c.KeepAliveInterval);
  d.field(n, "disable-keep-alive", c.DisableKeepAlive);
  d.field(n, "geo-auto-update", c.GeoAutoUpdate);
  d.field(n, "geo-update-interval", c.GeoUpdateInterval);
  d.field(n, "geodata-mode", c.GeodataMode);
  d.field(n, "geodata-loader", c.GeodataLoader);
  d.field(n, "geosite-matcher", c.GeositeMatcher);
  const yaml::Node* geox = nullptr;
  if (d.section(n, "geox-url", geox)) {
    d.push("geox-url");
    d.field(geox, "geoip", c.GeoXUrl.GeoIp);
    d.field(geox, "mmdb", c.GeoXUrl.Mmdb);
    d.field(geox, "asn", c.GeoXUrl.ASN);
    d.field(geox, "geosite", c.GeoXUrl.GeoSite);
    d.pop();
  }
  const yaml::Node* profile = nullptr;
  if (d.section(n, "profile", profile)) {
    d.push("profile");
    d.field(profile, "store-selected", c.Profile.StoreSelected);
    d.field(profile, "store-fake-ip", c.Profile.StoreFakeIP);
    d.pop();
  }
  d.field(n, "hosts", c.Hosts);
  d.field(n, "inbound-tfo", c.InboundTfo);
  d.field(n, "inbound-mptcp", c.InboundMPTCP);
  d.field(n, "external-doh-server", c.ExternalDohServer);
  d.field(n, "external-controller-routing-mark", c.ExternalControllerRoutingMark);

  // Reused by the sections that follow. A section that is absent leaves the previous node in it,
  // so it may be read only inside a branch where section returned true.
  const yaml::Node* section = nullptr;
  if (d.section(n, "dns", section)) {
    d.push("dns");
    decodeDNS(d, section, c.DNS);
    d.pop();
  }
  if (d.section(n, "tun", section)) {
    d.push("tun");
    decodeTun(d, section, c.Tun);
    d.pop();
  }
  if (d.section(n, "ntp", section)) {
    d.push("ntp");
    d.field(section, "enable", c.NTP.Enable);
    d.field(section, "server", c.NTP.Server);
    d.field(section, "port", c.NTP.Port);
    d.field(section, "interval", c.NTP.Interval);
    d.field(section, "dialer-proxy", c.NTP.DialerProxy);
    d.field(section, "write-to-system", c.NTP.WriteToSystem);
    d.pop();
  }
  if (d.section(n, "iptables", section)) {
    d.push("iptables");
    d.field(section, "enable", c.IPTables.Enable);
    d.field(section, "inbound-interface", c.IPTables.InboundInterface);
    d.field(section, "bypass", c.IPTables.Bypass);
    d.field(section, "dns-redirect", c.IPTables.DnsRedirect);
    d.pop();
  }
  if (d.section(n, "experimental", section)) {
    d.push("experimental");
    d.field(section, "quic-go-disable-gso", c.Experimental.QUICGoDisableGSO);
    d.field(section, "quic-go-disable-ecn", c.Experimental.QUICGoDisableECN);
    d.pop();
  }
  if (d.section(n, "tls", section)) {
    d.push("tls");
    d.field(section, "certificate", c.TLS.Certificate);
    d.field(section, "private-key", c.TLS.PrivateKey);
    d.field(section, "custom-certificates", c.TLS.CustomTrustCert);
    d.pop();
  }

  // For proxies, groups and providers the decoder checks the outer list or map, while their
  // entries stay nodes; names, duplicates and the remaining fields are examined later, by
  // parseProxies and the parsers it calls.
  d.field(n, "proxies", c.Proxy);
  d.field(n, "proxy-groups", c.ProxyGroup);
  d.field(n, "rules", c.Rule);
  d.field(n, "sub-rules", c.SubRules);
  d.field(n, "proxy-providers", c.ProxyProvider);
  d.field(n, "rule-providers", c.RuleProvider);
  d.field(n, "listeners", c.Listeners);
  d.field(n, "tunnels", c.Tunnels);
  d.field(n, "sniffer", c.Sniffer);
  d.field(n, "tuic-server", c.TuicServer);
  d.field(n, "ss-config", c.SSConfig);
  d.field(n, "vmess-config", c.VmessConfig);
}

}  // namespace

// These spellings are also what parseTUNStack accepts, apart from case, so changing one changes
// the configuration format.
std::string_view toString(TUNStack stack) {
  switch (stack) {
    case TUNStack::LwIP: return "lwIP";
    case TUNStack::System: return "System";
    case TUNStack::Mixed: return "Mixed";
    case TUNStack::UserSpace: return "UserSpace";
  }
  return "Unknown";
}

// The texts have to stay lower case: parseLogLevel lowers its input but compares it with these as
// they are, so a capital letter here would make that level impossible to select.
std::string_view logLevelText(log::Level level) {
  switch (level) {
    case log::Level::Debug: return "debug";
    case log::Level::Info: return "info";
    case log::Level::Warning: return "warning";
    case log::Level::Error: return "error";
    case log::Level::Silent: return "silent";
  }
  return "Unknown";
}

// Lowers both sides, so LWIP, lwIP and lwip all give TUNStack::LwIP.
Result<TUNStack> parseTUNStack(std::string_view text) {
  auto key = asciiLower(text);
  // A new stack has to be added to this list as well as to toString, or its name is refused.
  for (auto stack : {TUNStack::LwIP, TUNStack::System, TUNStack::Mixed, TUNStack::UserSpace})
    if (key == asciiLower(toString(stack))) return stack;
  return fail("invalid tun stack");
}

// Matches whole names without regard to case: WARNING becomes warning and matches, while the
// shorter warn is refused.
Result<log::Level> parseLogLevel(std::string_view text) {
  auto key = asciiLower(text);
  for (auto level : {log::Level::Debug, log::Level::Info, log::Level::Warning, log::Level::Error, log::Level::Silent})
    if (key == logLevelText(level)) return level;
  return fail("invalid log-level");
}

// Starts from the record's own initial values and sets the ones that are worked out at run time or
// are lists of names and servers.
RawConfig DefaultRawConfig() {
  RawConfig c;
  c.GlobalUA = fmt::format("orvix.prime/{}", kEngineVersion);
  // A document without the key keeps the kind of database the engine already uses.
  c.GeodataMode = geodata::Store::Global().GeodataMode();
  // A nameserver list in the document replaces these entries; the two are not merged.
  c.DNS.NameServer = {std::string(settings::kDefaultDohResolver), "tls://223.5.5.5:853"};
  c.DNS.FakeIPFilter = defaultFakeIPFilter();
  c.DNS.DefaultNameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  return c;
}

// Returns either a complete record or an error. A record that was partly filled before a failure
// does not reach the caller.
Result<RawConfig> UnmarshalRawConfig(std::string_view document) {
  // Comes first so that an oversized document is turned away before time and memory go into
  // parsing it.
  if (document.size() > kMaxDocumentBytes)
    return failf("config document too large: {} bytes (limit {})", document.size(), kMaxDocumentBytes);
  if (document.starts_with(kAgeArmorHeader)) {
    // Decryption needs an identity, and this client configures none.
    return fail("decrypt config error: no identity configured to decrypt an encrypted document");
  }
  // The defaults have to be in place before the walk, since the decoder leaves fields without a
  // key untouched.
  RawConfig config = DefaultRawConfig();
  auto doc = yaml::Document::Read(document);
  if (!doc) return std::unexpected(doc.error());
  auto tree = std::make_shared<const yaml::Document>(std::move(*doc));
  const yaml::Node* root = tree->root();
  // An empty document is not an error; it yields the defaults.
  if (root == nullptr || root->IsNull()) return config;
  if (!root->IsMap()) return failf("yaml: cannot unmarshal {} into the configuration (a mapping)", kindName(*root));
  // Moving the pointer hands over ownership but leaves the document where it is, so root, which
  // points into it, stays valid.
  Decoder d(std::move(tree));
  // Exceptions from yaml-cpp while nodes are built or converted become an ordinary error result
  // here; other exception types pass through.
  try {
    decodeRoot(d, root, config);
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  // The one place where the decoder's error is looked at; without it a mismatch would pass
  // unnoticed and the remaining fields would silently keep their defaults.
  if (d.error()) return std::unexpected(*d.error());
  return config;
}

}  // namespace velmora::engine::config
