#include "engine/config/dns.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "engine/common/text.h"
#include "engine/constant/metadata.h"
#include "engine/rules/parser.h"

namespace velmora::engine::config {

namespace asio = boost::asio;

namespace {

bool isIP(std::string_view text) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(text), ec);
  return !ec;
}

// Expects the host without brackets, as parseServerUrl stores it. A colon in it marks an IPv6
// literal, which needs brackets to keep the port apart: "::1" and "53" give "[::1]:53".
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The parts of a server URL the table needs. Not a general URL reader: no
// percent-decoding (server names never need it), user information dropped.
struct ServerUrl {
  // Lower-cased by the parser, so callers compare it directly.
  std::string scheme;
  // An IPv6 literal is held without its brackets; letter case is kept as written.
  std::string host;
  // Empty when the URL names no port, otherwise decimal text already checked to lie in 1 to 65535.
  std::string port;
  std::string path;  // from the first '/', without query and fragment
  std::string query;
  std::string fragment;
  std::string opaque;  // everything after "scheme://"
};

Result<ServerUrl> parseServerUrl(std::string_view text) {
  ServerUrl url;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return failf("missing scheme in {}", text);
  url.scheme = asciiLower(text.substr(0, sep));
  for (char c : url.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return failf("invalid scheme in {}", text);
  std::string_view rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  url.opaque = std::string(rest);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    url.path = std::string(rest.substr(slash));
    authority = rest.substr(0, slash);
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view portText;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return failf("missing ']' in host of {}", text);
    url.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return failf("invalid port in {}", text);
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      if (authority.find(':') != colon) return failf("too many colons in address {}", authority);
      url.host = std::string(authority.substr(0, colon));
      portText = authority.substr(colon + 1);
    } else {
      url.host = std::string(authority);
    }
  }
  if (!portText.empty()) {
    unsigned port = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || ptr != portText.data() + portText.size() || port == 0 || port > 65535)
      return failf("invalid port \"{}\" in {}", portText, text);
    url.port = std::string(portText);
  }
  return url;
}

// Builds the dialable "host:port" text, using the scheme's default when the URL gave no port. This
// is where an empty host becomes an error.
Result<std::string> hostPort(const ServerUrl& url, std::string_view defaultPort) {
  if (url.host.empty()) return fail("missing host");
  return joinHostPort(url.host, url.port.empty() ? defaultPort : std::string_view(url.port));
}

constexpr std::string_view kRCodes[] = {"success",    "format_error",    "server_failure",
                                        "name_error", "not_implemented", "refused"};

// The host part of "host:port", "[v6]:port" or a bare host.
std::string hostOfAddress(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    return std::string(addr.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) return std::string(addr.substr(0, colon));
  return std::string(addr);
}

// The host a server's address names, for the pure-IP check and the fake-IP filter.
std::string serverHost(const NameServer& ns) {
  // An https server keeps its whole URL in Addr, so its host has to be parsed out again; other
  // addresses are plain "host:port" or a name.
  if (ns.Addr.find("://") != std::string::npos) {
    if (auto url = parseServerUrl(ns.Addr)) return url->host;
  }
  return hostOfAddress(ns.Addr);
}

// Asks the provider at each lookup instead of copying its rules, with metadata in which only the
// host is filled in. The closure's shared pointer keeps the provider alive as long as the matcher.
DomainMatcher ruleProviderMatcher(std::shared_ptr<rules::RuleProvider> provider) {
  return [provider = std::move(provider)](std::string_view host) {
    Metadata metadata;
    metadata.Host = std::string(host);
    RuleMatchHelper helper;
    return provider->Match(metadata, helper);
  };
}

Result<DomainMatcher> geoSiteMatcher(std::string_view name) {
  auto& store = geodata::Store::Global();
  // The file has to be in place before a list is asked for by name, so this comes first and its
  // error is passed on.
  if (auto ready = store.EnsureGeoSiteFile(); !ready) return std::unexpected(ready.error());
  auto list = store.GeoSite(name);
  if (!list) return std::unexpected(list.error());
  return DomainMatcher([list = *list](std::string_view host) { return list->Match(host); });
}

// Policy keys: "a.com,b.com" is two patterns, "geosite:cn,apple" two geosite names.
std::vector<std::string> expandPolicyKey(std::string_view rawKey) {
  std::string key = asciiLower(rawKey);
  std::vector<std::string> out;
  std::string prefix;
  std::string_view body = key;
  for (std::string_view p : {std::string_view("geosite:"), std::string_view("rule-set:")}) {
    if (body.starts_with(p)) {
      prefix = std::string(p);
      body.remove_prefix(p.size());
      break;
    }
  }
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find(',', start);
    if (end == std::string_view::npos) end = body.size();
    auto item = body.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.push_back(prefix + std::string(item));
    start = end + 1;
  }
  if (out.empty()) out.push_back(key);
  return out;
}

// The prefix picks the source: a rule provider, a geosite list, or a trie holding just this
// pattern. The prefixes are compared in lower case, and both callers lower the text first. The
// numbers 9 and 8 are the lengths of "rule-set:" and "geosite:".
Result<DomainMatcher> patternMatcher(const std::string& pattern, const rules::RuleProviderMap& ruleProviders) {
  if (pattern.starts_with("rule-set:")) {
    auto name = pattern.substr(9);
    auto it = ruleProviders.find(name);
    if (it == ruleProviders.end()) return failf("rule provider [{}] not found", name);
    return ruleProviderMatcher(it->second);
  }
  if (pattern.starts_with("geosite:")) return geoSiteMatcher(pattern.substr(8));
  auto trie = std::make_shared<DomainTrie<bool>>();
  if (auto inserted = trie->Insert(pattern, true); !inserted) return std::unexpected(inserted.error());
  return DomainMatcher([trie](std::string_view host) { return trie->Search(host) != nullptr; });
}

Result<fakeip::Network> parsePrefix(const std::string& text) { return fakeip::Network::Parse(text); }

}  // namespace

// Each string is brought to URL form, split, and turned into a protocol in Net and an address in
// Addr according to its scheme. One bad entry fails the whole list, with its index in the message.
// `proxyName` is the proxy for servers that name none themselves.
Result<std::vector<NameServer>> parseNameServer(const std::vector<std::string>& servers, bool preferH3,
                                                std::string_view proxyName) {
  std::vector<NameServer> out;
  out.reserve(servers.size());
  for (std::size_t idx = 0; idx < servers.size(); ++idx) {
    std::string server = servers[idx];
    if (server == "system") {
      server = "system://";
    } else if (isIP(server)) {
      server = server.find(':') != std::string::npos ? "udp://[" + server + "]" : "udp://" + server;
    } else if (server.find("://") == std::string::npos) {
      // "8.8.8.8:53" and bare host names are plain UDP servers; the pure-IP check of the
      // default servers then names the real problem of a host name.
      server = "udp://" + server;
    }
    auto url = parseServerUrl(server);
    if (!url) return failf("DNS NameServer[{}] format error: {}", idx, url.error().message());

    NameServer ns;
    ns.PreferH3 = preferH3;
    Result<std::string> addr;
    const auto& scheme = url->scheme;
    // Net is left at NameServer's default for plain UDP.
    if (scheme == "udp") {
      addr = hostPort(*url, "53");
    } else if (scheme == "tcp") {
      ns.Net = "tcp";
      addr = hostPort(*url, "53");
    } else if (scheme == "tls") {
      ns.Net = "tls";
      addr = hostPort(*url, "853");
    } else if (scheme == "quic") {
      ns.Net = "quic";
      addr = hostPort(*url, "853");
    } else if (scheme == "https" || scheme == "http") {
      // Both schemes share Net "https"; the difference survives only in the URL kept in Addr and
      // in the default port.
      ns.Net = "https";
      auto hp = hostPort(*url, scheme == "https" ? "443" : "80");
      if (hp) {
        std::string rebuilt = scheme + "://" + *hp + url->path;
        if (!url->query.empty()) rebuilt += "?" + url->query;
        addr = rebuilt;
      } else {
        addr = hp;
      }
    } else if (scheme == "dhcp") {
      std::string target = url->opaque;
      if (target == "system") {
        ns.Net = "system";
        addr = std::string();
      } else {
        ns.Net = "dhcp";
        addr = target;
      }
    } else if (scheme == "system") {
      ns.Net = "system";
      addr = std::string();
    } else if (scheme == "rcode") {
      ns.Net = "rcode";
      if (std::find(std::begin(kRCodes), std::end(kRCodes), url->host) == std::end(kRCodes))
        addr = std::unexpected(Error(fmt::format("unsupported RCode type: {}", url->host)));
      else
        addr = url->host;
    } else if (scheme == "tailscale" || scheme == "ts") {
      ns.Net = "tailscale";
      addr = url->host.empty() ? Result<std::string>(std::unexpected(Error("missing Tailscale proxy name")))
                               : Result<std::string>(url->host);
    } else if (scheme == "easytier" || scheme == "et") {
      ns.Net = "easytier";
      addr = url->host.empty() ? Result<std::string>(std::unexpected(Error("missing EasyTier proxy name")))
                               : Result<std::string>(url->host);
    } else {
      return failf("DNS NameServer[{}] unsupport scheme: {}", idx, scheme);
    }
    // The scheme branches store their failures in addr, so the index is added to the message in
    // this one place.
    if (!addr) return failf("DNS NameServer[{}] format error: {}", idx, addr.error().message());
    ns.Addr = std::move(*addr);

    // The fragment holds '&'-separated options. In "#proxy&h3=true" the item without '=' becomes
    // ProxyName and the other goes into Params; if either kind is repeated, the later one wins.
    if (!url->fragment.empty()) {
      std::string_view frag = url->fragment;
      std::size_t start = 0;
      while (start <= frag.size()) {
        auto end = frag.find('&', start);
        if (end == std::string_view::npos) end = frag.size();
        auto item = frag.substr(start, end - start);
        if (!item.empty()) {
          auto eq = item.find('=');
          if (eq == std::string_view::npos) {
            ns.ProxyName = std::string(item);
          } else {
            ns.Params[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
          }
        }
        start = end + 1;
      }
    }
    // A server's own h3 option overrides the list-wide preference in both directions; any value
    // other than "true" turns it off.
    if (auto h3 = ns.Params.find("h3"); h3 != ns.Params.end()) ns.PreferH3 = h3->second == "true";
    if (ns.ProxyName.empty()) ns.ProxyName = std::string(proxyName);
    if (std::find(out.begin(), out.end(), ns) == out.end()) out.push_back(std::move(ns));
  }
  return out;
}

// One entry can yield several policies, one for each pattern its key expands to, kept in the order
// of the document. The index in error messages counts entries, not patterns.
Result<std::vector<Policy>> parseNameServerPolicy(const OrderedMap<std::vector<std::string>>& policy,
                                                  const rules::RuleProviderMap& ruleProviders, bool respectRules,
                                                  bool preferH3, std::string_view label) {
  std::vector<Policy> out;
  std::size_t idx = 0;
  for (const auto& [key, servers] : policy) {
    auto parsed = parseNameServer(servers, preferH3, respectRules ? std::string_view("RULES") : std::string_view());
    if (!parsed) return failf("{}[{}]: {}", label, idx, parsed.error().message());
    for (auto& pattern : expandPolicyKey(key)) {
      auto matcher = patternMatcher(pattern, ruleProviders);
      if (!matcher) return failf("{}[{}]: {}", label, idx, matcher.error().message());
      // The server list is copied, not moved, because every further pattern of the same key needs
      // it too.
      out.push_back(Policy{pattern, std::move(*matcher), *parsed});
    }
    ++idx;
  }
  return out;
}

Result<DomainMatcher> parseDomainSet(const std::vector<std::string>& patterns,
                                     const rules::RuleProviderMap& ruleProviders, std::string_view label) {
  auto trie = std::make_shared<DomainTrie<bool>>();
  std::vector<DomainMatcher> others;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::string pattern = asciiLower(patterns[i]);
    if (pattern.starts_with("geosite:") || pattern.starts_with("rule-set:")) {
      auto matcher = patternMatcher(pattern, ruleProviders);
      if (!matcher) return failf("{}[{}]: {}", label, i, matcher.error().message());
      others.push_back(std::move(*matcher));
      continue;
    }
    if (auto inserted = trie->Insert(pattern, true); !inserted)
      return failf("{}[{}]: {}", label, i, inserted.error().message());
  }
  trie->Optimize();
  return DomainMatcher([trie, others = std::move(others)](std::string_view host) {
    if (trie->Search(host)) return true;
    return std::any_of(others.begin(), others.end(), [&](const DomainMatcher& m) { return m(host); });
  });
}

Result<DNSConfig> parseDNS(const RawConfig& raw, const rules::RuleProviderMap& ruleProviders) {
  const RawDNS& cfg = raw.DNS;
  if (cfg.Enable && cfg.NameServer.empty())
    return fail("if DNS configuration is turned on, NameServer cannot be empty");
  if (cfg.RespectRules && cfg.ProxyServerNameserver.empty())
    return fail("if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty");

  DNSConfig dns;
  dns.Enable = cfg.Enable;
  dns.PreferH3 = cfg.PreferH3;
  dns.IPv6 = cfg.IPv6;
  dns.IPv6Timeout = cfg.IPv6Timeout;
  dns.UseHosts = cfg.UseHosts;
  dns.UseSystemHosts = cfg.UseSystemHosts;
  dns.RespectRules = cfg.RespectRules;
  dns.Listen = cfg.Listen;
  dns.EnhancedMode = cfg.EnhancedMode;
  dns.CacheAlgorithm = cfg.CacheAlgorithm;
  dns.CacheMaxSize = cfg.CacheMaxSize;

  const std::string_view rulesProxy = cfg.RespectRules ? std::string_view("RULES") : std::string_view();
  auto ns = parseNameServer(cfg.NameServer, cfg.PreferH3, rulesProxy);
  if (!ns) return std::unexpected(ns.error());
  dns.NameServer = std::move(*ns);
  auto fallback = parseNameServer(cfg.Fallback, cfg.PreferH3, rulesProxy);
  if (!fallback) return std::unexpected(fallback.error());
  dns.Fallback = std::move(*fallback);
  auto policy = parseNameServerPolicy(cfg.NameServerPolicy, ruleProviders, cfg.RespectRules, cfg.PreferH3,
                                      "dns.nameserver-policy");
  if (!policy) return std::unexpected(policy.error());
  dns.NameServerPolicy = std::move(*policy);
  auto proxyServer = parseNameServer(cfg.ProxyServerNameserver, cfg.PreferH3);
  if (!proxyServer) return std::unexpected(proxyServer.error());
  dns.ProxyServerNameserver = std::move(*proxyServer);
  auto proxyPolicy = parseNameServerPolicy(cfg.ProxyServerNameserverPolicy, ruleProviders, false, cfg.PreferH3,
                                           "dns.proxy-server-nameserver-policy");
  if (!proxyPolicy) return std::unexpected(proxyPolicy.error());
  dns.ProxyServerPolicy = std::move(*proxyPolicy);
  if (!cfg.ProxyServerNameserverPolicy.empty() && cfg.ProxyServerNameserver.empty())
    return fail("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");

  auto direct = parseNameServer(cfg.DirectNameServer, cfg.PreferH3);
  if (!direct) return std::unexpected(direct.error());
  dns.DirectNameServer = std::move(*direct);
  dns.DirectFollowPolicy = cfg.DirectNameServerFollowPolicy;

  if (cfg.DefaultNameserver.empty()) return fail("default nameserver should have at least one nameserver");
  auto defaults = parseNameServer(cfg.DefaultNameserver, cfg.PreferH3);
  if (!defaults) return std::unexpected(defaults.error());
  for (const auto& server : *defaults) {
    if (server.Net == "system") continue;
    if (!isIP(hostOfAddress(server.Addr)) && !isIP(serverHost(server)))
      return fail("default nameserver should be pure IP");
  }
  dns.DefaultNameserver = std::move(*defaults);

  std::optional<fakeip::Network> range4, range6;
  if (!cfg.FakeIPRange.empty()) {
    auto net = parsePrefix(cfg.FakeIPRange);
    if (!net) return std::unexpected(net.error());
    if (!net->base.is_v4()) return fail("dns.fake-ip-range must be a IPv4 prefix");
    range4 = *net;
    dns.FakeIPNetwork = *net;
  }
  if (!cfg.FakeIPRange6.empty()) {
    auto net = parsePrefix(cfg.FakeIPRange6);
    if (!net) return std::unexpected(net.error());
    if (!net->base.is_v6()) return fail("dns.fake-ip-range6 must be a IPv6 prefix");
    range6 = *net;
  }

  if (cfg.EnhancedMode == DNSMode::FakeIP) {
    auto skipper = std::make_shared<fakeip::Skipper>();
    skipper->mode = cfg.FakeIPFilterMode;
    if (cfg.FakeIPFilterMode == fakeip::FilterMode::Rule) {
      for (std::size_t i = 0; i < cfg.FakeIPFilter.size(); ++i) {
        const auto& line = cfg.FakeIPFilter[i];
        auto rule = rules::ParseRuleLine(line);
        if (!rule) return failf("dns.fake-ip-filter[{}] [{}] error: {}", i, line, rule.error().message());
        auto target = asciiLower((*rule)->Adapter());
        if (target != "real-ip" && target != "fake-ip")
          return failf("dns.fake-ip-filter[{}] [{}] error: target must be real-ip or fake-ip", i, line);
        skipper->rules.push_back(std::move(*rule));
      }
    } else {
      auto set = parseDomainSet(cfg.FakeIPFilter, ruleProviders, "dns.fake-ip-filter");
      if (!set) return std::unexpected(set.error());
      skipper->hosts.push_back(std::move(*set));
      // The servers' own names must resolve to real addresses, or the resolver would
      // dial fake ones.
      auto serverNames = std::make_shared<DomainTrie<bool>>();
      for (const auto& server : dns.NameServer) {
        if (server.Net == "system" || server.Net == "rcode" || server.Net == "dhcp" || server.Net == "tailscale" ||
            server.Net == "easytier")
          continue;
        auto host = serverHost(server);
        if (isIP(host)) continue;
        if (auto inserted = serverNames->Insert(host, true); !inserted)
          log::warning(fmt::format("skip fallback nameserver in fake-ip filter: {}", host));
      }
      if (serverNames->size() > 0)
        skipper->hosts.push_back([serverNames](std::string_view host) { return serverNames->Search(host) != nullptr; });
    }
    if (range4) {
      fakeip::PoolOptions options;
      options.ipNet = *range4;
      auto pool = fakeip::Pool::New(options);
      if (!pool) return std::unexpected(pool.error());
      dns.FakeIPRange = *pool;
    }
    if (range6) {
      fakeip::PoolOptions options;
      options.ipNet = *range6;
      auto pool = fakeip::Pool::New(options);
      if (!pool) return std::unexpected(pool.error());
      dns.FakeIPRange6 = *pool;
    }
    if (!dns.FakeIPRange && !dns.FakeIPRange6)
      return fail("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
    dns.FakeIPSkipper = std::move(skipper);
    dns.FakeIPTTL = cfg.FakeIPTTL;
  }

  if (!cfg.Fallback.empty()) {
    const auto& ff = cfg.FallbackFilter;
    if (ff.GeoIP) {
      auto& store = geodata::Store::Global();
      FallbackGeoIPFilter geo;
      geo.Code = ff.GeoIPCode;
      if (store.GeodataMode()) {
        if (auto ready = store.EnsureGeoIPFile(); !ready)
          return failf("load GeoIP dns fallback filter error, {}", ready.error().message());
        auto list = store.GeoIP(asciiLower(ff.GeoIPCode));
        if (!list) return failf("load GeoIP dns fallback filter error, {}", list.error().message());
        geo.List = *list;
      } else {
        auto country = store.Country();
        if (!country) return failf("load GeoIP dns fallback filter error, {}", country.error().message());
        geo.Country = *country;
      }
      dns.FallbackFilter.GeoIP = std::move(geo);
    }
    for (std::size_t i = 0; i < ff.IPCIDR.size(); ++i) {
      auto prefix = trie::Prefix::Parse(ff.IPCIDR[i]);
      if (!prefix) return failf("DNS FallbackIP[{}] format error: {}", i, prefix.error().message());
      dns.FallbackFilter.IPCIDR.push_back(*prefix);
    }
    if (!ff.Domain.empty()) {
      auto trie = std::make_shared<DomainTrie<bool>>();
      for (std::size_t i = 0; i < ff.Domain.size(); ++i)
        if (auto inserted = trie->Insert(ff.Domain[i], true); !inserted)
          return failf("DNS FallbackDomain[{}] format error: {}", i, inserted.error().message());
      trie->Optimize();
      dns.FallbackFilter.Domain = std::move(trie);
    }
    if (!ff.GeoSite.empty()) {
      log::warning("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      for (std::size_t i = 0; i < ff.GeoSite.size(); ++i) {
        auto& store = geodata::Store::Global();
        if (auto ready = store.EnsureGeoSiteFile(); !ready)
          return failf("DNS FallbackGeosite[{}] format error: {}", i, ready.error().message());
        auto list = store.GeoSite(ff.GeoSite[i]);
        if (!list) return failf("DNS FallbackGeosite[{}] format error: {}", i, list.error().message());
        dns.FallbackFilter.GeoSite.push_back(*list);
      }
    }
    dns.FallbackLazyQuery = cfg.FallbackLazyQuery;
  }
  return dns;
}

}  // namespace velmora::engine::config
