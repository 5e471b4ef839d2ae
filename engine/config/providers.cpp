/*
 * Turns the rule-provider and proxy-provider entries of the document into provider objects, and
 * keeps the name table through which they can look up proxies. Both parsers decode the same
 * vehicle keys first; an inline entry then carries its own payload, while a file or http entry
 * goes through vehicleOf, which settles its source and checks its path. Lookup functions share the
 * table's state, so they can be handed out before fill has run and see its result afterwards.
 */
#include "engine/config/providers.h"

#include <mutex>
#include <unordered_map>

#include "engine/adapter/outbound/structure.h"
#include "engine/adapter/provider/proxy_set.h"
#include "engine/config/config.h"
#include "engine/config/home.h"
#include "engine/constant/ranges.h"
#include "velmora/settings.h"

namespace velmora::engine::config {

namespace fs = std::filesystem;
using outbound::StructDecoder;

// Shared by the table and every lookup function made from it; the mutex guards the map because a
// fill and a lookup may overlap. The weak pointers mean that neither the table nor a lookup keeps
// a proxy alive.
struct ProxyLookupTable::State {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<Proxy>> proxies;
};

ProxyLookupTable::ProxyLookupTable() : state_(std::make_shared<State>()) {}

// Replaces the whole table under one lock, so a lookup sees either the old names or the new ones,
// and a name missing from the new map answers null from then on.
void ProxyLookupTable::fill(const ProxyMap& proxies) {
  std::lock_guard lock(state_->mu);
  state_->proxies.clear();
  for (const auto& [name, proxy] : proxies) state_->proxies.emplace(name, proxy);
}

provider::ProxyLookup ProxyLookupTable::lookup() const {
  // Capturing the shared state rather than `this` lets the function outlive the table object. An
  // unknown name and a proxy that has since been destroyed both give null.
  return [state = state_](const std::string& name) -> ProxyPtr {
    std::lock_guard lock(state->mu);
    auto it = state->proxies.find(name);
    return it == state->proxies.end() ? nullptr : it->second.lock();
  };
}

namespace {

// Stable across runs and builds, so a download keeps its cache file.
std::uint64_t fnv1a(std::string_view text) {
  // The product wraps at 64 bits by design of unsigned arithmetic. Changing either number, or the
  // order of the two steps, would give downloads without a path new file names and orphan the
  // cached ones.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct VehicleKeys {
  std::string type, url, path, proxy;
  int interval = 0;
  std::int64_t sizeLimit = 0;
};

Result<VehicleKeys> decodeVehicleKeys(const StructDecoder& d) {
  VehicleKeys k;
  // All the fields are decoded before the loop starts, and the first error in the listed order is
  // the one reported.
  for (auto r : {d.field("type", k.type), d.field("url", k.url), d.field("path", k.path), d.field("proxy", k.proxy),
                 d.field("interval", k.interval), d.field("size-limit", k.sizeLimit)})
    if (!r) return std::unexpected(r.error());
  if (k.interval < 0) return fail("interval must not be negative");
  if (k.sizeLimit < 0) return fail("size-limit must not be negative");
  return k;
}

// The vehicle of a `file` or `http` entry; `cacheDir` holds downloads without a path.
Result<provider::VehicleOption> vehicleOf(const VehicleKeys& k, std::string_view cacheDir) {
  provider::VehicleOption v;
  v.interval = std::chrono::seconds(k.interval);
  // Zero leaves maxBytes at the option's own default.
  if (k.sizeLimit > 0) v.maxBytes = static_cast<std::size_t>(k.sizeLimit);
  v.userAgent = GlobalUserAgent();
  if (v.userAgent.empty()) v.userAgent = fmt::format("Velmora-{}/{}", settings::kPlatform, settings::kVersion);
  if (k.type == "file") {
    v.type = provider::VehicleType::File;
    if (k.path.empty()) return fail("file provider needs a path");
  } else if (k.type == "http") {
    v.type = provider::VehicleType::HTTP;
    if (k.url.empty()) return fail("http provider needs a url");
    if (!k.url.starts_with("http://") && !k.url.starts_with("https://")) return failf("unsupported url: {}", k.url);
    v.url = k.url;
    v.proxy = k.proxy;
  } else {
    // The parsers handle "inline" before calling here, so it never reaches this branch from them.
    return failf("unsupported vehicle type: {}", k.type);
  }
  // Only an http entry can lack a path by now. Its file is named by the URL's hash as 16 hex
  // digits, so two entries of one kind with the same URL share a file, while rules and proxies
  // stay apart through their different cacheDir.
  fs::path path =
      k.path.empty() ? fs::path(std::string(cacheDir)) / fmt::format("{:016x}.yaml", fnv1a(k.url)) : fs::path(k.path);
  path = ResolvePath(path);
  // The list is read from and written to this path: it must stay inside the home
  // directory (or a directory the user named as safe).
  if (!IsSafePath(path))
    return failf("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: {}", path.string(),
                 AllowedPathsText());
  // Collapses "." and ".." in the stored path: <home>/a/../b.yaml becomes <home>/b.yaml.
  v.path = path.lexically_normal();
  return v;
}

}  // namespace

Result<std::shared_ptr<rules::RuleSetProvider>> parseRuleProvider(const std::string& name, const YAML::Node& entry,
                                                                  provider::ProxyLookup lookup) {
  StructDecoder d(entry);
  if (!d.mapOk()) return fail("the entry is not a map");
  auto keys = decodeVehicleKeys(d);
  if (!keys) return std::unexpected(keys.error());
  std::string behaviorText, formatText;
  if (auto r = d.field("behavior", behaviorText); !r) return std::unexpected(r.error());
  if (auto r = d.field("format", formatText); !r) return std::unexpected(r.error());

  rules::RuleBehavior behavior;
  // An empty behavior matches no branch and is refused, whereas an empty format below means YAML.
  if (behaviorText == "domain")
    behavior = rules::RuleBehavior::Domain;
  else if (behaviorText == "ipcidr")
    behavior = rules::RuleBehavior::IPCIDR;
  else if (behaviorText == "classical")
    behavior = rules::RuleBehavior::Classical;
  else
    return failf("unsupported behavior type: {}", behaviorText);

  rules::RuleFormat format;
  if (formatText.empty() || formatText == "yaml")
    format = rules::RuleFormat::YAML;
  else if (formatText == "text")
    format = rules::RuleFormat::Text;
  else if (formatText == "mrs")
    return fail("the mrs format is not supported by this build");
  else
    return failf("unsupported format type: {}", formatText);

  // Inline rules need no path or URL, so vehicleOf is skipped, but behavior and format have
  // already been checked as for the other types.
  if (keys->type == "inline") {
    std::vector<std::string> payload;
    if (auto r = d.field("payload", payload); !r) return std::unexpected(r.error());
    provider::VehicleOption v;
    v.type = provider::VehicleType::Inline;
    return rules::RuleSetProvider::create(name, behavior, format, std::move(v), std::move(lookup), std::move(payload));
  }
  // The temporary string lives until the call returns, which is long enough because vehicleOf
  // copies the view into a path.
  auto vehicle = vehicleOf(*keys, (HomeDir() / "rules").string());
  if (!vehicle) return std::unexpected(vehicle.error());
  return rules::RuleSetProvider::create(name, behavior, format, std::move(*vehicle), std::move(lookup));
}

Result<provider::ProxyProviderPtr> parseProxyProvider(const std::string& name, const YAML::Node& entry,
                                                      provider::ProxyLookup lookup) {
  StructDecoder d(entry);
  if (!d.mapOk()) return fail("the entry is not a map");
  auto keys = decodeVehicleKeys(d);
  if (!keys) return std::unexpected(keys.error());

  provider::ProxySetOption o;
  o.name = name;
  std::string excludeType;
  for (auto r : {d.field("filter", o.filter), d.field("exclude-filter", o.excludeFilter),
                 d.field("exclude-type", excludeType), d.field("override", o.override)})
    if (!r) return std::unexpected(r.error());
  // "ss | vmess" gives "ss" and "vmess": the first '|' is at 3, the second part runs to the end at
  // 10, and start becomes 11, which ends the loop. Spaces are removed anywhere in a part, and
  // empty parts are dropped.
  for (std::size_t start = 0; start <= excludeType.size();) {
    auto end = excludeType.find('|', start);
    if (end == std::string::npos) end = excludeType.size();
    std::string part = excludeType.substr(start, end - start);
    std::erase(part, ' ');
    if (!part.empty()) o.excludeTypes.push_back(std::move(part));
    start = end + 1;
  }
  // An `override:` key with nothing after it is null and passes as if it were left out.
  if (o.override && !o.override.IsMap() && !o.override.IsNull()) return fail("override is not a map");

  // A health-check that is not a map is ignored rather than refused.
  if (auto hc = d.find("health-check"); hc && hc->IsMap()) {
    StructDecoder h(*hc);
    bool enable = false, lazy = true;
    std::string url, expected;
    int interval = 0, timeout = 0;
    for (auto r : {h.field("enable", enable), h.field("url", url), h.field("interval", interval),
                   h.field("timeout", timeout), h.field("lazy", lazy), h.field("expected-status", expected)})
      if (!r) return std::unexpected(r.error());
    // Must come before the cast to unsigned below, where a timeout of -1 would turn into a huge
    // one. These checks also run when enable is false, so a bad value fails the load even for a
    // disabled check.
    if (interval < 0 || timeout < 0) return fail("health-check: interval and timeout must not be negative");
    auto ranges = parseUnsignedRanges<std::uint16_t>(expected);
    if (!ranges) return failWrap("health-check", ranges.error());
    // Without enable the decoded values are dropped and healthCheck keeps its defaults.
    if (enable) {
      o.healthCheck.url = url.empty() ? std::string(settings::kDelayTestUrl) : url;
      o.healthCheck.interval = std::chrono::seconds(interval);
      o.healthCheck.timeoutMs = static_cast<unsigned>(timeout);
      o.healthCheck.lazy = lazy;
      o.healthCheck.expected = std::move(*ranges);
    }
  }

  if (keys->type == "inline") {
    o.vehicle.type = provider::VehicleType::Inline;
    // The payload is handed over as a raw YAML node, unlike the string list that parseRuleProvider
    // decodes.
    if (auto payload = d.find("payload")) o.inlinePayload = *payload;
  } else {
    auto vehicle = vehicleOf(*keys, (HomeDir() / "proxies").string());
    if (!vehicle) return std::unexpected(vehicle.error());
    o.vehicle = std::move(*vehicle);
  }
  auto built = provider::ProxySetProvider::create(std::move(o), std::move(lookup));
  if (!built) return std::unexpected(built.error());
  return provider::ProxyProviderPtr(std::move(*built));
}

}  // namespace velmora::engine::config
