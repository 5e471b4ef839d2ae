// The `dns` section built: servers, policies, fallback filters, fake-IP pools and the
// skipper. The resolver itself is built from this by the configuration applier.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/component/fakeip/pool.h"
#include "engine/component/fakeip/skipper.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/trie/cidr_index.h"
#include "engine/config/domain_trie.h"
#include "engine/config/raw_config.h"
#include "engine/rules/common/rule_set.h"

namespace velmora::engine::config {

struct NameServer {
  // "" (plain UDP), "tcp", "tls", "quic", "https", "dhcp", "system", "rcode",
  // "tailscale", "easytier".
  std::string Net;
  // host:port, the rebuilt URL (https), the interface (dhcp), the rcode name, or the proxy
  // that carries the server (tailscale, easytier).
  std::string Addr;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  bool operator==(const NameServer&) const = default;
};

// Each server string as a NameServer, first occurrences kept in order. `proxyName` is the
// default for servers that name none ("RULES" with respect-rules).
Result<std::vector<NameServer>> parseNameServer(const std::vector<std::string>& servers, bool preferH3,
                                                std::string_view proxyName = {});

using DomainMatcher = std::function<bool(std::string_view host)>;

struct Policy {
  std::string Pattern;  // as expanded and lower-cased
  DomainMatcher Matcher;
  std::vector<NameServer> NameServers;
};

// The policy map read in order with its key expansion; errors "%s[%d]: %w" with `label`.
Result<std::vector<Policy>> parseNameServerPolicy(const OrderedMap<std::vector<std::string>>& policy,
                                                  const rules::RuleProviderMap& ruleProviders, bool respectRules,
                                                  bool preferH3, std::string_view label);

struct FallbackGeoIPFilter {
  std::string Code;
  std::shared_ptr<const geodata::CountryReader> Country;  // MaxMind mode
  std::shared_ptr<const geodata::GeoIPMatcher> List;      // geodata mode
};

struct FallbackFilter {
  std::optional<FallbackGeoIPFilter> GeoIP;
  std::vector<trie::Prefix> IPCIDR;
  std::shared_ptr<const DomainTrie<bool>> Domain;
  std::vector<std::shared_ptr<const geodata::GeoSiteMatcher>> GeoSite;
};

struct DNSConfig {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint32_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<config::NameServer> NameServer;
  std::vector<config::NameServer> Fallback;
  config::FallbackFilter FallbackFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  DNSMode EnhancedMode = DNSMode::RedirHost;
  std::vector<config::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  std::vector<Policy> NameServerPolicy;
  std::vector<config::NameServer> ProxyServerNameserver;
  std::vector<Policy> ProxyServerPolicy;
  std::vector<config::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
  // Fake-ip mode only. The pools start in memory: a load must not touch the cache file
  // of the running engine; with `store-fake-ip` the applier moves them onto it.
  std::shared_ptr<fakeip::Pool> FakeIPRange;
  std::shared_ptr<fakeip::Pool> FakeIPRange6;
  std::shared_ptr<const fakeip::Skipper> FakeIPSkipper;
  int FakeIPTTL = 1;
  // The IPv4 prefix as written, for the TUN address; unset when the range is empty.
  std::optional<fakeip::Network> FakeIPNetwork;
};

Result<DNSConfig> parseDNS(const RawConfig& raw, const rules::RuleProviderMap& ruleProviders);

// A set of domain patterns (also "geosite:" and "rule-set:" entries) as one matcher;
// errors "%s[%d]: %w" with `label`.
Result<DomainMatcher> parseDomainSet(const std::vector<std::string>& patterns,
                                     const rules::RuleProviderMap& ruleProviders, std::string_view label);

}  // namespace velmora::engine::config
