#include "engine/adapter/provider/proxy_set.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/log.h"
#include "engine/adapter/outbound/parser.h"
#include "engine/config/yaml/document.h"

namespace velmora::engine::provider {

namespace {

bool sameTextAnyCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

Result<std::vector<std::unique_ptr<RE2>>> compileList(std::string_view text, std::string_view key) {
  std::vector<std::unique_ptr<RE2>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('`', start);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2::StringPiece(part.data(), part.size()), options);
    if (!re->ok()) return failf("{} {}: {}", key, part, re->error());
    out.push_back(std::move(re));
  }
  return out;
}

// Counts `budget` down by the nodes below and including `node`, aliases expanded; false
// once it runs out. An override is copied onto every entry of every list, so each node an
// alias repeats is paid again and again.
bool withinBudget(const YAML::Node& node, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  if (node.IsMap()) {
    for (const auto& kv : node)
      if (!withinBudget(kv.first, budget) || !withinBudget(kv.second, budget)) return false;
  } else if (node.IsSequence()) {
    for (const auto& item : node)
      if (!withinBudget(item, budget)) return false;
  }
  return true;
}

bool anyMatches(const std::vector<std::unique_ptr<RE2>>& list, const std::string& name) {
  return std::ranges::any_of(list, [&](const auto& re) { return RE2::PartialMatch(name, *re); });
}

}  // namespace

struct ProxySetProvider::Filters {
  std::vector<std::unique_ptr<RE2>> keep;
  std::vector<std::unique_ptr<RE2>> drop;
  // `override.proxy-name`: each pattern's matches in a name are replaced by its target.
  std::vector<std::pair<std::unique_ptr<RE2>, std::string>> rename;
};

Result<std::shared_ptr<ProxySetProvider>> ProxySetProvider::create(ProxySetOption option, ProxyLookup lookup) {
  auto filters = std::make_unique<Filters>();
  auto keep = compileList(option.filter, "filter");
  if (!keep) return std::unexpected(keep.error());
  filters->keep = std::move(*keep);
  auto drop = compileList(option.excludeFilter, "exclude-filter");
  if (!drop) return std::unexpected(drop.error());
  filters->drop = std::move(*drop);
  if (option.override && option.override.IsMap()) {
    if (std::size_t budget = kMaxOverrideNodes; !withinBudget(option.override, budget))
      return failf("override: more than {} nodes once its aliases are expanded", kMaxOverrideNodes);
    if (YAML::Node names = option.override["proxy-name"]; names && names.IsSequence()) {
      for (const auto& item : names) {
        if (!item.IsMap() || !item["pattern"] || !item["pattern"].IsScalar())
          return fail("override.proxy-name: an item needs a pattern");
        RE2::Options options;
        options.set_log_errors(false);
        auto re = std::make_unique<RE2>(item["pattern"].Scalar(), options);
        if (!re->ok()) return failf("override.proxy-name {}: {}", item["pattern"].Scalar(), re->error());
        const std::string target = item["target"] && item["target"].IsScalar() ? item["target"].Scalar() : "";
        filters->rename.emplace_back(std::move(re), target);
      }
    }
  }
  std::shared_ptr<ProxySetProvider> p(new ProxySetProvider(std::move(option), std::move(filters), lookup));
  if (p->option_.vehicle.type != VehicleType::Inline) {
    std::weak_ptr<ProxySetProvider> weak = p;
    p->fetcher_ = Fetcher::create(p->option_.name, p->option_.vehicle, std::move(lookup),
                                  [weak](std::string_view bytes) -> Result<Commit> {
                                    auto self = weak.lock();
                                    if (!self) return fail("provider closed");
                                    return self->prepare(bytes);
                                  });
  }
  return p;
}

ProxySetProvider::ProxySetProvider(ProxySetOption option, std::unique_ptr<Filters> filters, ProxyLookup lookup)
    : option_(std::move(option)),
      filters_(std::move(filters)),
      lookup_(std::move(lookup)),
      healthCheck_(HealthCheck::create({}, option_.healthCheck)),
      proxies_(std::make_shared<const std::vector<ProxyPtr>>()) {}

ProxySetProvider::~ProxySetProvider() { (void)Close(); }

std::vector<ProxyPtr> ProxySetProvider::Proxies() const { return *proxies_.load(std::memory_order_acquire); }

asio::awaitable<void> ProxySetProvider::HealthCheck() { return healthCheck_->check(); }

void ProxySetProvider::RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                                               unsigned intervalSeconds) {
  healthCheck_->registerExtraUrl(std::move(url), std::move(expected), filter, std::chrono::seconds(intervalSeconds));
}

Result<> ProxySetProvider::Initial(asio::any_io_executor executor) {
  if (!checkStarted_.exchange(true) && healthCheck_->autoCheck()) healthCheck_->process(std::move(executor));
  return {};
}

asio::awaitable<Result<>> ProxySetProvider::Load(asio::any_io_executor executor) {
  auto self = shared_from_this();
  Result<> loaded;
  if (option_.vehicle.type == VehicleType::Inline) {
    auto list = parseList(option_.inlinePayload);
    if (list)
      install(std::move(*list));
    else
      loaded = std::unexpected(list.error());
  } else {
    loaded = co_await fetcher_->initial(executor);
  }
  // The health check runs even for a provider that is empty now: a later update fills it.
  (void)Initial(std::move(executor));
  co_return loaded;
}

asio::awaitable<Result<bool>> ProxySetProvider::Update() {
  auto self = shared_from_this();
  if (!fetcher_) co_return false;
  co_return co_await fetcher_->update();
}

Result<> ProxySetProvider::Close() {
  healthCheck_->close();
  if (fetcher_) fetcher_->close();
  return {};
}

Result<std::vector<ProxyPtr>> ProxySetProvider::parseList(const YAML::Node& entries) const {
  if (!entries || entries.IsNull()) return std::vector<ProxyPtr>{};
  if (!entries.IsSequence()) return fail("proxies is not a list");
  // A copy of each entry (the overrides change it), aliases still shared as in the original.
  return parseEntries(entries.size(), [&entries](std::size_t idx) { return YAML::Clone(entries[idx]); });
}

Result<std::vector<ProxyPtr>> ProxySetProvider::parseEntries(std::size_t count, const EntryAt& entryAt) const {
  std::string prefix, suffix;
  const YAML::Node& over = option_.override;
  const bool overriding = over && over.IsMap();
  if (overriding) {
    if (over["additional-prefix"] && over["additional-prefix"].IsScalar()) prefix = over["additional-prefix"].Scalar();
    if (over["additional-suffix"] && over["additional-suffix"].IsScalar()) suffix = over["additional-suffix"].Scalar();
  }
  const std::string providerName = option_.name;
  const std::vector<outbound::ProxyOption> options{
      [providerName](outbound::BasicOption& basic) { basic.ProviderName = providerName; }};

  std::vector<ProxyPtr> out;
  std::unordered_set<std::string> names;
  std::size_t bad = 0;
  for (std::size_t idx = 0; idx < count; ++idx) {
    YAML::Node entry = entryAt(idx);
    if (!entry.IsMap()) {
      ++bad;
      log::warning(fmt::format("[Provider] {} proxy {}: the entry is not a map, skipped", providerName, idx));
      continue;
    }
    if (overriding) {
      for (const auto& kv : over) {
        const std::string key = kv.first.Scalar();
        if (key == "additional-prefix" || key == "additional-suffix" || key == "proxy-name") continue;
        entry[key] = YAML::Clone(kv.second);
      }
    }
    std::string name = entry["name"] && entry["name"].IsScalar() ? entry["name"].Scalar() : std::string();
    for (const auto& [re, target] : filters_->rename) RE2::GlobalReplace(&name, *re, target);
    name = prefix + name + suffix;
    entry["name"] = name;

    if (!filters_->keep.empty() && !anyMatches(filters_->keep, name)) continue;
    if (anyMatches(filters_->drop, name)) continue;
    if (!option_.excludeTypes.empty()) {
      const std::string type = entry["type"] && entry["type"].IsScalar() ? entry["type"].Scalar() : std::string();
      if (std::ranges::any_of(option_.excludeTypes, [&](const std::string& t) { return sameTextAnyCase(t, type); }))
        continue;
    }
    auto proxy = outbound::ParseProxy(entry, options, lookup_);
    if (!proxy) {
      ++bad;
      log::warning(fmt::format("[Provider] {} proxy {}: {}, skipped", providerName, idx, proxy.error().message()));
      continue;
    }
    if (!names.insert(name).second) {
      ++bad;
      log::warning(fmt::format("[Provider] {} proxy {} is the duplicate name, skipped", providerName, name));
      continue;
    }
    out.push_back(std::move(*proxy));
  }
  if (out.empty() && bad > 0) return failf("no usable proxy in the list ({} bad entries)", bad);
  return out;
}

// A downloaded or edited list is read as the configuration document is, under the same
// limits: aliases that repeat a node refuse the list once what they expand to outgrows its
// text, rather than being copied out entry by entry (a 700-byte list once took 1.5 GiB).
Result<Commit> ProxySetProvider::prepare(std::string_view bytes) {
  auto doc = config::yaml::Document::Read(bytes);
  if (!doc) return std::unexpected(doc.error());
  const config::yaml::Node* root = doc->root();
  const config::yaml::Node* entries = root ? root->find("proxies") : nullptr;
  if (entries == nullptr) return fail("the list has no proxies");
  Result<std::vector<ProxyPtr>> list = std::vector<ProxyPtr>{};
  if (!entries->IsNull() && !entries->IsSequence()) return fail("proxies is not a list");
  try {
    // Each entry built anew from the tree is this list's own to change.
    if (entries->IsSequence())
      list = parseEntries(entries->children.size(), [entries](std::size_t idx) {
        return config::yaml::YamlCppBuilder().Build(entries->children[idx]);
      });
  } catch (const YAML::Exception& e) {
    return failf("yaml: {}", e.what());
  }
  if (!list) return std::unexpected(list.error());
  return Commit([self = shared_from_this(), list = std::move(*list)]() mutable { self->install(std::move(list)); });
}

void ProxySetProvider::install(std::vector<ProxyPtr> proxies) {
  healthCheck_->setProxies(proxies);
  proxies_.store(std::make_shared<const std::vector<ProxyPtr>>(std::move(proxies)), std::memory_order_release);
  version_.fetch_add(1, std::memory_order_acq_rel);
}

std::string ProxySetProvider::MarshalJSON() const {
  nlohmann::ordered_json out;
  out["name"] = option_.name;
  out["type"] = "Proxy";
  out["vehicleType"] = toString(VehicleType());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : Proxies()) list.push_back(nlohmann::ordered_json::parse(p->MarshalJSON(), nullptr, false));
  out["proxies"] = std::move(list);
  out["testUrl"] = healthCheck_->url();
  std::string expected;
  for (const auto& r : healthCheck_->expected()) {
    if (!expected.empty()) expected += '/';
    expected += r.start == r.end ? std::to_string(r.start) : fmt::format("{}-{}", r.start, r.end);
  }
  out["expectedStatus"] = expected.empty() ? "*" : expected;
  if (fetcher_) {
    out["updatedAt"] =
        std::chrono::duration_cast<std::chrono::seconds>(fetcher_->updatedAt().time_since_epoch()).count();
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velmora::engine::provider
