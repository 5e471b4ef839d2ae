/*
 * Turns a RawConfig into the Config the engine applies, and stops with an error at the first step
 * that fails. Order matters because later steps read earlier results: rules and tunnels check
 * names against the proxy table, DNS takes the rule providers, and the tun address comes from the
 * parsed DNS settings. For the length of a parse the process-wide geodata settings and user agent
 * are swapped for the document's. Long rule lists are parsed on a second thread while the proxies
 * are built.
 */
#include "engine/config/config.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.h"
#include "engine/config/providers.h"
#include "engine/component/geodata/geodata.h"
#include "engine/config/home.h"
#include "engine/config/interfaces.h"
#include "engine/config/parse_internal.h"
#include "engine/rules/rule_list.h"

namespace velmora::engine::config {

namespace fs = std::filesystem;

namespace {

using detail::child;
using detail::expectedProxyNames;
using detail::parseAllRules;
using detail::ParsedRules;
using detail::parseProxies;
using detail::sameNames;
using detail::scalarOr;

std::mutex& uaMutex() {
  static std::mutex mu;
  return mu;
}
// Returns the shared string itself, so callers must hold uaMutex() for as long as they use the
// reference. It is built on first use and holds the default until one is set.
std::string& uaValue() {
  static std::string ua = fmt::format("orvix.prime/{}", kEngineVersion);
  return ua;
}

// The running engine sees the document's general settings while the later steps load
// geodata and make downloads, and gets its own back however the parse ends.
class TemporaryGeneral {
 public:
  // An empty URL in the document keeps the store's present one, while the geodata mode is taken
  // over in any case. The old settings are saved first, as the destructor puts them back.
  explicit TemporaryGeneral(const General& general) {
    auto& store = geodata::Store::Global();
    saved_ = store.CurrentSettings();
    savedUA_ = GlobalUserAgent();
    geodata::Settings next = saved_;
    next.geodataMode = general.GeodataMode;
    if (!general.GeoXUrl.GeoIp.empty()) next.urls.geoip = general.GeoXUrl.GeoIp;
    if (!general.GeoXUrl.Mmdb.empty()) next.urls.mmdb = general.GeoXUrl.Mmdb;
    if (!general.GeoXUrl.ASN.empty()) next.urls.asn = general.GeoXUrl.ASN;
    if (!general.GeoXUrl.GeoSite.empty()) next.urls.geosite = general.GeoXUrl.GeoSite;
    changedStore_ = next.geodataMode != saved_.geodataMode || next.urls.geoip != saved_.urls.geoip ||
                    next.urls.mmdb != saved_.urls.mmdb || next.urls.asn != saved_.urls.asn ||
                    next.urls.geosite != saved_.urls.geosite;
    // Configure() with the same home directory keeps what the store opened; only real
    // changes are applied, so repeated loads reuse the databases.
    if (changedStore_) store.Configure(next);
    // Replaced even when the store's settings did not change, which is why the destructor restores
    // it without a condition.
    SetGlobalUserAgent(general.GlobalUA);
  }
  ~TemporaryGeneral() {
    if (changedStore_) geodata::Store::Global().Configure(saved_);
    SetGlobalUserAgent(savedUA_);
  }
  // A copy would restore the saved settings a second time, possibly over newer ones.
  TemporaryGeneral(const TemporaryGeneral&) = delete;
  TemporaryGeneral& operator=(const TemporaryGeneral&) = delete;

 private:
  geodata::Settings saved_;
  std::string savedUA_;
  bool changedStore_ = false;
};

// Stops at the first bad text and names it by key and zero-based index, so a bad third entry is
// reported as lan-allowed-ips[2].
Result<std::vector<inbound::Prefix>> parsePrefixes(const std::vector<std::string>& texts, std::string_view key) {
  std::vector<inbound::Prefix> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto prefix = inbound::Prefix::parse(texts[i]);
    if (!prefix) return failf("{}[{}]: invalid prefix {}: {}", key, i, texts[i], prefix.error().message());
    out.push_back(*prefix);
  }
  return out;
}

// Most fields are copied as they stand; the prefix lists are parsed and the ports range-checked,
// with 0 accepted. Inbound.Tun is left for parseRawConfig() to fill, because it needs the parsed
// DNS section.
Result<General> parseGeneral(const RawConfig& raw) {
  General g;
  auto& in = g.Inbound;
  in.Port = raw.Port;
  in.SocksPort = raw.SocksPort;
  in.RedirPort = raw.RedirPort;
  in.TProxyPort = raw.TProxyPort;
  in.MixedPort = raw.MixedPort;
  in.AllowLan = raw.AllowLan;
  in.BindAddress = raw.BindAddress;
  in.InboundTfo = raw.InboundTfo;
  in.InboundMPTCP = raw.InboundMPTCP;
  auto allowed = parsePrefixes(raw.LanAllowedIPs, "lan-allowed-ips");
  if (!allowed) return std::unexpected(allowed.error());
  in.LanAllowedIPs = std::move(*allowed);
  auto disallowed = parsePrefixes(raw.LanDisAllowedIPs, "lan-disallowed-ips");
  if (!disallowed) return std::unexpected(disallowed.error());
  in.LanDisAllowedIPs = std::move(*disallowed);
  auto skip = parsePrefixes(raw.SkipAuthPrefixes, "skip-auth-prefixes");
  if (!skip) return std::unexpected(skip.error());
  in.SkipAuthPrefixes = std::move(*skip);
  for (int port : {raw.Port, raw.SocksPort, raw.RedirPort, raw.TProxyPort, raw.MixedPort})
    if (port < 0 || port > 65535) return failf("invalid port {}: must be between 0 and 65535", port);

  g.Mode = raw.Mode;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.Interface = raw.InterfaceName;
  g.RoutingMark = raw.RoutingMark;
  g.GeoXUrl = raw.GeoXUrl;
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.ETagSupport = raw.ETagSupport;
  g.GlobalUA = raw.GlobalUA;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  // Logged as an error but not returned as one, so a document that still has this key loads.
  if (!raw.GlobalClientFingerprint.empty())
    log::error(
        "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` directly on the "
        "proxy instead");
  return g;
}

// A relative name that stays where it is put: no root, no "..", nothing empty.
bool isLocalName(const std::string& name) {
  if (name.empty()) return false;
  fs::path p(name);
  // On Windows "C:x" and "\x" are not absolute, yet they leave the current directory; the root
  // name and root directory tests catch them.
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  // Normalising first lets "a/../b" pass, since it reduces to "b", while "a/../../b" keeps a ".."
  // and is refused.
  for (const auto& part : p.lexically_normal())
    if (part == "..") return false;
  // Windows reads '\' as a separator even where this build does not.
  if (name.find("..\\") != std::string::npos || name.find("\\..") != std::string::npos || name == "..") return false;
  return true;
}

// The UI directory and the UI name are checked only when set. The directory may be any path that
// IsSafePath() accepts and is stored resolved; the name must be a local one.
Result<Controller> parseController(const RawConfig& raw) {
  Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.Secret = raw.Secret;
  c.Cors = raw.ExternalControllerCors;
  if (!raw.ExternalUI.empty()) {
    fs::path ui = ResolvePath(raw.ExternalUI);
    // The resolved path is tested and not the text of the document, so a relative entry is judged
    // by where it leads.
    if (!IsSafePath(ui))
      return failf("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: {}", ui.string(),
                   AllowedPathsText());
    c.ExternalUI = ui.string();
  }
  if (!raw.ExternalUIName.empty()) {
    if (!isLocalName(raw.ExternalUIName)) return failf("external UI name is not local: {}", raw.ExternalUIName);
    c.ExternalUIName = raw.ExternalUIName;
  }
  return c;
}

// Validates the entries and keeps them without opening anything. One bad entry fails the whole
// list, and messages give its zero-based index until the name is known to be usable.
Result<std::vector<Listener>> parseListeners(const RawConfig& raw) {
  std::vector<Listener> out;
  std::unordered_set<std::string> names;
  for (std::size_t idx = 0; idx < raw.Listeners.size(); ++idx) {
    const auto& entry = raw.Listeners[idx];
    if (!entry.IsMap()) return failf("listener {}: entry is not a mapping", idx);
    Listener l;
    l.Name = scalarOr(entry, "name");
    l.Type = scalarOr(entry, "type");
    if (l.Name.empty()) return failf("listener {}: missing name", idx);
    if (l.Type.empty()) return failf("listener {}: missing type", idx);
    std::string port = scalarOr(entry, "port");
    // An empty port text leaves l.Port at its default. Otherwise the node must decode as an
    // integer within range: "abc" fails the decoding, and 70000 decodes but fails the range test.
    if (!port.empty()) {
      int value = 0;
      if (!YAML::convert<int>::decode(child(entry, "port"), value) || value < 0 || value > 65535)
        return failf("listener {}: invalid port {}", idx, port);
      l.Port = value;
    }
    // insert() reports through second whether the name was new, so the test and the recording are
    // one step.
    if (!names.insert(l.Name).second) return failf("listener {} is the duplicate name", l.Name);
    log::warning(fmt::format("listener {} (type {}) is kept but not opened: this client opens only its mixed listener",
                             l.Name, l.Type));
    l.Options = entry;
    out.push_back(std::move(l));
  }
  return out;
}

// Below this many lines the rules are parsed in line, after the proxies.
constexpr std::size_t kParallelRuleLines = 512;

// Runs after the DNS section is parsed, because the adapter's IPv4 address depends on the fake-IP
// pool. The IPv6 addresses in raw may already have been cleared by parseRawConfig().
Result<Tun> parseTun(const RawTun& raw, const DNSConfig& dns) {
  Tun t;
  t.Enable = raw.Enable;
  t.Device = raw.Device;
  t.Stack = raw.Stack;
  t.DNSHijack = raw.DNSHijack;
  t.AutoRoute = raw.AutoRoute;
  t.AutoDetectInterface = raw.AutoDetectInterface;
  t.MTU = raw.MTU;
  t.GSO = raw.GSO;
  t.GSOMaxSize = raw.GSOMaxSize;
  t.StrictRoute = raw.StrictRoute;
  t.EndpointIndependentNat = raw.EndpointIndependentNat;
  t.UDPTimeout = raw.UDPTimeout;
  t.RecvMsgX = raw.RecvMsgX;
  t.SendMsgX = raw.SendMsgX;
  t.ProcessorsPerChannel = raw.ProcessorsPerChannel;
  auto v6 = parsePrefixes(raw.Inet6Address, "tun.inet6-address");
  if (!v6) return std::unexpected(v6.error());
  t.Inet6Address = std::move(*v6);
  auto route = parsePrefixes(raw.RouteAddress, "tun.route-address");
  if (!route) return std::unexpected(route.error());
  t.RouteAddress = std::move(*route);
  auto exclude = parsePrefixes(raw.RouteExcludeAddress, "tun.route-exclude-address");
  if (!exclude) return std::unexpected(exclude.error());
  t.RouteExcludeAddress = std::move(*exclude);
  // The adapter takes the pool's gateway side: a /30 around the range's first address.
  inbound::Prefix address;
  address.base = dns.FakeIPNetwork ? dns.FakeIPNetwork->base : asio::ip::make_address("198.18.0.1");
  address.bits = 30;
  t.Inet4Address = {address};
  t.Raw = raw;
  return t;
}

// Brings the text form and the mapping form to the same TunnelEntry, so the checks at the end of
// the loop serve both. Needs the finished proxy table, as a named proxy must exist in it.
Result<std::vector<TunnelEntry>> parseTunnels(const std::vector<YAML::Node>& entries, const ProxyMap& proxies) {
  std::vector<TunnelEntry> out;
  for (const auto& entry : entries) {
    TunnelEntry t;
    if (entry.IsScalar()) {
      // "tcp/udp,127.0.0.1:6553,114.114.114.114:53[,proxy]"
      std::vector<std::string> parts;
      std::string text = entry.Scalar();
      std::size_t start = 0;
      // The <= lets an empty part after a last comma count: "tcp,a,b," gives four parts, the
      // fourth empty, which means no proxy.
      while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        // For a part of blanks only, find_first_not_of gives npos and the first erase empties the
        // string. The second then gets npos + 1, which wraps to 0 and is valid on an empty string.
        part.erase(0, part.find_first_not_of(' '));
        part.erase(part.find_last_not_of(' ') + 1);
        parts.push_back(part);
        start = end + 1;
      }
      if (parts.size() != 3 && parts.size() != 4) return failf("invalid tunnel config {}", text);
      std::size_t s = 0;
      // "tcp/udp" gives two networks. Parts are not trimmed here, so "tcp / udp" yields "tcp ",
      // which the network check below refuses; so does the empty part of "tcp/".
      while (s <= parts[0].size()) {
        auto e = parts[0].find('/', s);
        if (e == std::string::npos) e = parts[0].size();
        t.Network.push_back(parts[0].substr(s, e - s));
        s = e + 1;
      }
      t.Address = parts[1];
      t.Target = parts[2];
      if (parts.size() == 4) t.Proxy = parts[3];
    } else if (entry.IsMap()) {
      auto network = child(entry, "network");
      if (network.IsSequence()) {
        // Items that are not scalars are passed over; if nothing remains, the check for an empty
        // network list refuses the entry.
        for (const auto& n : network)
          if (n.IsScalar()) t.Network.push_back(n.Scalar());
      } else if (network.IsScalar()) {
        t.Network.push_back(network.Scalar());
      }
      t.Address = scalarOr(entry, "address");
      t.Target = scalarOr(entry, "target");
      t.Proxy = scalarOr(entry, "proxy");
    } else {
      return fail("invalid tunnel config: entry is neither a text nor a mapping");
    }
    for (const auto& n : t.Network)
      if (n != "tcp" && n != "udp") return failf("invalid tunnel network {}", n);
    if (t.Network.empty() || t.Address.empty() || t.Target.empty())
      return fail("invalid tunnel config: network, address and target are required");
    // An empty proxy is allowed and skips the lookup; only a name that was given has to be in the
    // table.
    if (!t.Proxy.empty() && !proxies.contains(t.Proxy)) return failf("tunnel proxy {} not found", t.Proxy);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// The copy is made while the lock is held, so a later SetGlobalUserAgent() does not change the
// caller's string.
std::string GlobalUserAgent() {
  std::lock_guard lock(uaMutex());
  return uaValue();
}

void SetGlobalUserAgent(std::string ua) {
  std::lock_guard lock(uaMutex());
  uaValue() = std::move(ua);
}

// Says whether the machine seems to have usable IPv6. It answers true when the check is switched
// off or the interfaces cannot be listed, so only a list that was read and holds no fitting
// address turns IPv6 off.
bool verifyIP6() {
  if (EnvTrue("SKIP_SYSTEM_IPV6_CHECK")) return true;
  auto list = ListInterfaceAddresses();
  if (!list) return true;
  for (const auto& entry : *list) {
    if (!entry.address.is_v6() || entry.loopback) continue;
    // The mask keeps the top three bits: a first byte of 0x24 gives 0x20 and counts, while
    // link-local 0xFE and unique local 0xFD give 0xE0 and do not.
    auto bytes = entry.address.to_v6().to_bytes();
    // 2000::/3 is all the global unicast space there is.
    if ((bytes[0] & 0xE0) == 0x20) return true;
  }
  return false;
}

// The lambda holds its own copy of Hosts and not this, so calling it does not touch the Config. An
// answer carries either an alias or addresses, never both; no table and no match both give
// nothing.
std::function<std::optional<tunnel::HostsAnswer>(std::string_view, bool)> Config::HostsFunction() const {
  return [hosts = Hosts](std::string_view host, bool followAlias) -> std::optional<tunnel::HostsAnswer> {
    if (!hosts) return std::nullopt;
    auto value = hosts->Lookup(host, followAlias);
    if (!value) return std::nullopt;
    tunnel::HostsAnswer answer;
    if (value->IsDomain)
      answer.alias = value->Domain;
    else
      answer.addresses = value->IPs;
    return answer;
  };
}

namespace {
// Declared ahead so that the public ParseRawConfig(), which differs only in the first letter, can
// wrap it.
Result<std::unique_ptr<Config>> parseRawConfig(RawConfig& raw, asio::any_io_executor executor);
}  // namespace

// raw is changed by the parse: its IPv6 fake range and tun addresses are cleared when IPv6 is not
// to be used, and a caller that keeps raw sees that.
Result<std::unique_ptr<Config>> ParseRawConfig(RawConfig& raw, asio::any_io_executor executor) {
  // The builders read YAML nodes of any shape; a shape one of them did not expect is this
  // document's error, never the daemon's end.
  try {
    return parseRawConfig(raw, std::move(executor));
  } catch (const YAML::Exception& e) {
    return failf("unexpected document structure: {}", e.what());
  } catch (const std::exception& e) {
    return failf("unexpected document structure: {}", e.what());
  }
}

namespace {
Result<std::unique_ptr<Config>> parseRawConfig(RawConfig& raw, asio::any_io_executor executor) {
  log::info("Start initial configuration in progress");
  const auto started = std::chrono::steady_clock::now();
  auto cfg = std::make_unique<Config>();

  auto general = parseGeneral(raw);
  if (!general) return std::unexpected(general.error());
  cfg->General = std::move(*general);
  // Lives until the function ends, so each return, and an exception as well, puts the old settings
  // back. It has to follow the parsed general section, which it reads.
  TemporaryGeneral temporary(cfg->General);

  auto controller = parseController(raw);
  if (!controller) return std::unexpected(controller.error());
  cfg->Controller = std::move(*controller);

  cfg->Experimental = raw.Experimental;
  cfg->IPTables = raw.IPTables;
  cfg->NTP = raw.NTP;
  cfg->Profile = raw.Profile;
  cfg->TLS = raw.TLS;

  // The rules need only the names of the proxy table, which the document already gives:
  // a long list is parsed and indexed on a second thread while the proxies are built. The
  // errors are still reported in the order of the steps; should the table's names turn
  // out different from the expected ones, the rules are parsed again against the table.
  std::size_t ruleLines = raw.Rule.size();
  // Sub-rule lines count too: 300 rules and two sub-rule lists of 150 lines make 600, which
  // reaches the threshold of 512.
  for (const auto& [name, lines] : raw.SubRules) ruleLines += lines.size();
  const std::unordered_set<std::string> expectedNames =
      ruleLines >= kParallelRuleLines ? expectedProxyNames(raw) : std::unordered_set<std::string>{};
  // Rule providers only name their lists here (nothing is read before the configuration
  // is applied), and the rules check their names: they are built first, and an error is
  // reported at its own step below.
  ProxyLookupTable lookupTable;
  std::optional<Error> ruleProviderError;
  for (const auto& [name, entry] : raw.RuleProvider) {
    // The lookup is handed out while the table is still empty; fill() supplies the proxies once
    // they are built.
    auto built = parseRuleProvider(name, entry, lookupTable.lookup());
    if (!built) {
      ruleProviderError = Error(fmt::format("parse rule provider {} error: {}", name, built.error().message()));
      // The map may now lack providers that the rules name. Rule errors caused by that are never
      // reported, because the provider error is returned first.
      break;
    }
    cfg->RuleProviders[name] = std::move(*built);
  }
  // The second thread reads this map through the reference, so cfg->RuleProviders must not change
  // until its result has been collected. The same holds for raw.
  const rules::RuleProviderMap& ruleProviders = cfg->RuleProviders;
  // The destructor of a future from std::async waits for the task. Declared after cfg, the names
  // and the lookup table, it is destroyed before them, so an early return on a proxy error does
  // not leave the thread reading dead locals. Keep that order of declarations.
  std::future<ParsedRules> early;
  if (ruleLines >= kParallelRuleLines) {
    early = std::async(std::launch::async, [&raw, &expectedNames, &ruleProviders] {
      return parseAllRules(raw, expectedNames, ruleProviders);
    });
  }

  auto proxies = parseProxies(raw, executor, lookupTable);
  if (!proxies) return std::unexpected(proxies.error());
  // Has to come before the table is moved into cfg on the next line.
  lookupTable.fill(proxies->proxies);
  cfg->Proxies = std::move(proxies->proxies);
  cfg->Providers = std::move(proxies->providers);

  auto listeners = parseListeners(raw);
  if (!listeners) return std::unexpected(listeners.error());
  cfg->Listeners = std::move(*listeners);

  log::info(fmt::format("Geodata Loader mode: {}", raw.GeodataLoader));
  log::info(
      fmt::format("Geosite Matcher implementation: {}", raw.GeositeMatcher.empty() ? "default" : raw.GeositeMatcher));

  if (ruleProviderError) {
    // The rules' result is dropped, but the thread must be done with the local state before this
    // returns.
    if (early.valid()) early.wait();
    return std::unexpected(*ruleProviderError);
  }

  ParsedRules parsed;
  // Read before get(), which leaves the future invalid; the condition below still needs the
  // answer.
  const bool parsedEarly = early.valid();
  if (parsedEarly) parsed = early.get();
  // Short lists are parsed here for the first time. For long ones the early result, errors
  // included, is replaced when the real table's names differ from the expected ones, since the
  // rules were checked against the wrong set.
  if (!parsedEarly || !sameNames(expectedNames, cfg->Proxies)) parsed = parseAllRules(raw, cfg->Proxies, ruleProviders);
  if (parsed.error) return std::unexpected(*parsed.error);
  cfg->SubRules = std::move(parsed.subRules);
  cfg->Rules = std::move(parsed.rules);
  cfg->RuleIndex = std::move(parsed.index);

  auto hosts = parseHosts(raw);
  if (!hosts) return std::unexpected(hosts.error());
  cfg->Hosts = std::move(*hosts);

  // Must run before parseDNS() and parseTun(), which read these fields, and after the rule thread
  // has finished, as it changes raw. The interfaces are only looked at when the document has IPv6
  // on.
  if (!raw.IPv6 || !verifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }

  auto dns = parseDNS(raw, cfg->RuleProviders);
  if (!dns) return std::unexpected(dns.error());
  cfg->DNS = std::move(*dns);

  auto tun = parseTun(raw.Tun, cfg->DNS);
  if (!tun) return std::unexpected(tun.error());
  cfg->General.Inbound.Tun = std::move(*tun);

  cfg->General.Inbound.TuicServer = raw.TuicServer;
  // An entry without a colon, or with nothing before it, is skipped with a warning and does not
  // fail the document.
  for (std::size_t i = 0; i < raw.Authentication.size(); ++i) {
    const auto& entry = raw.Authentication[i];
    auto colon = entry.find(':');
    // The entry holds a password: name its position only.
    if (colon == std::string::npos || colon == 0) {
      log::warning(fmt::format("authentication[{}] is not user:password, skipped", i));
      continue;
    }
    // Splits at the first colon, so a password may hold colons itself: "user:a:b" gives the name
    // user and the password a:b.
    cfg->Users.push_back(User{entry.substr(0, colon), entry.substr(colon + 1)});
  }

  auto tunnels = parseTunnels(raw.Tunnels, cfg->Proxies);
  if (!tunnels) return std::unexpected(tunnels.error());
  cfg->Tunnels = std::move(*tunnels);

  // Handed on as it stands; this parse does not look inside the section.
  cfg->Sniffer = raw.Sniffer;

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info(fmt::format("Initial configuration complete, total time: {}ms", elapsed.count()));
  return cfg;
}
}  // namespace

}  // namespace velmora::engine::config
