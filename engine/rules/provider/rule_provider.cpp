/*
 * Turns the bytes or inline entries of a named rule set into an indexed, constant RuleSetData and
 * answers matches from it. Fetched bytes pass through prepare(), which splits them into entries,
 * builds the set and returns a commit; inline entries are built directly in Load(). Both ways end
 * in install(), which publishes the set through an atomic pointer and then bumps the version.
 * Readers hold their own reference to the set they loaded, so a swap in the middle of a match does
 * not disturb them. Until the first install a match answers false and the count is zero.
 */
#include "engine/rules/provider/rule_provider.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>
#include <yaml.h>

#include "common/log.h"
#include "engine/component/trie/domain_index.h"
#include "engine/rules/common/ip.h"
#include "engine/rules/parser.h"
#include "engine/rules/rule_list.h"

namespace velmora::engine::rules {

// Filled by buildRuleSet and const from then on, which lets matches read it without a lock. A
// behavior fills only its own members, so classical is null for domain and address sets and may be
// dereferenced only under RuleBehavior::Classical.
struct RuleSetData {
  // Entries accepted, not entries read: duplicates count each time, skipped entries do not.
  std::size_t count = 0;
  // "a.com" exact and "+.a.com" (the domain and all below it).
  trie::DomainIndex domains;
  // ".a.com": the names below only; asked with the host's parent.
  trie::DomainIndex below;
  // "*.a.com": one label below; asked with the host's parent, exactly.
  trie::DomainIndex oneLabel;
  trie::CidrIndex cidrs;
  // The list AddressPrefixes() copies out, in entry order with duplicates kept; empty for a domain
  // set.
  std::vector<trie::Prefix> prefixes;
  std::unique_ptr<RuleList> classical;
};

namespace {

// Refuses '+', '*' and outer dots, so callers strip the pattern prefix first. The lambda takes
// unsigned char because std::isalnum is undefined for negative values, which bytes above 127
// become where char is signed.
bool plainDomain(std::string_view d) {
  if (d.empty() || d.size() > 253 || d.front() == '.' || d.back() == '.') return false;
  return std::ranges::all_of(d, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

// "a.b.c" -> "b.c"; empty when there is no parent.
std::string_view parentOf(std::string_view host) {
  auto dot = host.find('.');
  return dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
}

Result<trie::Prefix> prefixOf(std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) return trie::Prefix::Parse(entry);
  // A bare address is a prefix of its full length.
  const bool v6 = entry.find(':') != std::string_view::npos;
  return trie::Prefix::Parse(fmt::format("{}/{}", entry, v6 ? 128 : 32));
}

// The `payload` sequence of a YAML list, read as a stream of parser events: large lists
// are read at the speed of the scanner, without a node tree.
Result<std::vector<std::string>> splitYamlPayload(std::string_view bytes) {
  // Owns the libyaml parser and the single event alive at a time, so the many early returns below
  // release both. libyaml reads the input in place, so the bytes must outlive this object.
  struct Parser {
    yaml_parser_t p;
    yaml_event_t e;
    bool held = false;
    Parser(std::string_view text) {
      yaml_parser_initialize(&p);
      yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Parser() {
      release();
      yaml_parser_delete(&p);
    }
    void release() {
      if (held) yaml_event_delete(&e);
      held = false;
    }
    // Frees the previous event first, so views into its scalar text are dead after this call.
    // False means a scan or parse error; the regular end arrives as YAML_STREAM_END_EVENT.
    bool next() {
      release();
      held = yaml_parser_parse(&p, &e) != 0;
      return held;
    }
    std::string error() const {
      // libyaml counts lines from zero.
      return fmt::format("yaml: line {}: {}", p.problem_mark.line + 1, p.problem ? p.problem : "invalid document");
    }
  } parser(bytes);

  // Skips one whole value (a scalar, or a mapping or sequence with everything inside).
  auto skipValue = [&]() -> bool {
    // The first event of the value must already be current, and its last one is current on return.
    // A scalar leaves the depth at 0 and returns at once; for [a, [b]] the depth runs 1, 1, 2, 2,
    // 1, 0 and the skip stops at the outer end.
    int depth = 0;
    do {
      const auto type = parser.e.type;
      if (type == YAML_MAPPING_START_EVENT || type == YAML_SEQUENCE_START_EVENT) ++depth;
      if (type == YAML_MAPPING_END_EVENT || type == YAML_SEQUENCE_END_EVENT) --depth;
      if (depth == 0) return true;
    } while (parser.next());
    return false;
  };

  while (parser.next() && parser.e.type != YAML_DOCUMENT_START_EVENT) {
    if (parser.e.type == YAML_STREAM_END_EVENT) return fail("the list is not a YAML mapping with a payload");
  }
  // The loop above ends on an error as well as on a document start; held tells the two apart.
  if (!parser.held) return fail(parser.error());
  if (!parser.next()) return fail(parser.error());
  if (parser.e.type != YAML_MAPPING_START_EVENT) return fail("the list is not a YAML mapping with a payload");
  // Stays unset until a payload key is seen, which separates a document without one (an error)
  // from an empty payload (a valid, empty list).
  std::optional<std::vector<std::string>> out;
  for (;;) {
    if (!parser.next()) return fail(parser.error());
    if (parser.e.type == YAML_MAPPING_END_EVENT) break;
    if (parser.e.type != YAML_SCALAR_EVENT) {
      if (!skipValue()) return fail(parser.error());  // a complex key
      if (!parser.next() || !skipValue()) return fail(parser.error());
      continue;
    }
    const std::string_view key(reinterpret_cast<const char*>(parser.e.data.scalar.value), parser.e.data.scalar.length);
    // Compared before the next() below, which releases the event that key points into.
    const bool payload = key == "payload";
    if (!parser.next()) return fail(parser.error());
    if (!payload) {
      if (!skipValue()) return fail(parser.error());
      continue;
    }
    // Starts a fresh list, so the last of several payload keys counts.
    out.emplace();
    if (parser.e.type == YAML_SCALAR_EVENT) {
      // "payload:" with nothing after it, or "payload: ~".
      const std::string_view v(reinterpret_cast<const char*>(parser.e.data.scalar.value), parser.e.data.scalar.length);
      if (!v.empty() && v != "~" && v != "null") return fail("payload is not a list");
      continue;
    }
    if (parser.e.type != YAML_SEQUENCE_START_EVENT) return fail("payload is not a list");
    for (;;) {
      if (!parser.next()) return fail(parser.error());
      if (parser.e.type == YAML_SEQUENCE_END_EVENT) break;
      // Fails the whole list, unlike an unusable text entry, which buildRuleSet merely skips.
      if (parser.e.type != YAML_SCALAR_EVENT) return fail("payload holds an entry that is not text");
      auto entry = trimSpace(
          std::string_view(reinterpret_cast<const char*>(parser.e.data.scalar.value), parser.e.data.scalar.length));
      if (!entry.empty()) out->emplace_back(entry);
    }
  }
  // A document must end cleanly: a broken tail is a broken download.
  while (parser.next() && parser.e.type != YAML_STREAM_END_EVENT) {
  }
  if (!parser.held) return fail(parser.error());
  if (!out) return fail("the list has no payload");
  return std::move(*out);
}

}  // namespace

std::string_view toString(RuleBehavior behavior) {
  switch (behavior) {
    case RuleBehavior::Domain: return "Domain";
    case RuleBehavior::IPCIDR: return "IPCIDR";
    case RuleBehavior::Classical: return "Classical";
  }
  return "Unknown";
}

// Only splits: whether an entry makes sense is decided in buildRuleSet. The text format therefore
// cannot fail, while YAML fails on broken syntax or a wrong shape.
Result<std::vector<std::string>> splitRuleList(std::string_view bytes, RuleFormat format) {
  std::vector<std::string> out;
  if (format == RuleFormat::Text) {
    std::size_t start = 0;
    while (start < bytes.size()) {
      auto end = bytes.find('\n', start);
      // A last line without a line end runs to the end of the bytes; start then becomes size + 1
      // and the loop stops.
      if (end == std::string_view::npos) end = bytes.size();
      auto line = trimSpace(bytes.substr(start, end - start));
      start = end + 1;
      // Only a leading '#' marks a comment: "a.com # x" stays one entry, tail included.
      if (line.empty() || line.front() == '#') continue;
      out.emplace_back(line);
    }
    return out;
  }
  return splitYamlPayload(bytes);
}

Result<std::shared_ptr<const RuleSetData>> buildRuleSet(RuleBehavior behavior, const std::vector<std::string>& entries,
                                                        std::string_view name) {
  auto data = std::make_shared<RuleSetData>();
  std::size_t bad = 0;
  std::string firstBad;
  auto skip = [&](std::string_view entry, std::string_view why) {
    // Keeps the first reason only, so a list with thousands of bad entries gives one message.
    if (bad++ == 0) firstBad = fmt::format("{} ({})", entry, why);
  };

  if (behavior == RuleBehavior::Domain) {
    std::string entry;
    for (const auto& raw : entries) {
      entry.assign(raw);
      // Lowers a working copy; raw keeps the entry as written for the message in skip().
      std::ranges::transform(entry, entry.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string_view e = entry;
      // plainDomain refuses the pattern characters, so an entry fits at most one branch. "*.a.com"
      // files "a.com" under oneLabel: host x.a.com asks with parent a.com and hits, y.x.a.com asks
      // with x.a.com and misses. Position 0 is used throughout, because a set answers whether
      // something matches, not which entry did.
      if (e.starts_with("+.") && plainDomain(e.substr(2))) {
        data->domains.Add(e.substr(2), trie::DomainIndex::Kind::Suffix, 0);
      } else if (e.starts_with("*.") && plainDomain(e.substr(2))) {
        data->oneLabel.Add(e.substr(2), trie::DomainIndex::Kind::Exact, 0);
      } else if (e.starts_with(".") && plainDomain(e.substr(1))) {
        data->below.Add(e.substr(1), trie::DomainIndex::Kind::Suffix, 0);
      } else if (plainDomain(e)) {
        data->domains.Add(e, trie::DomainIndex::Kind::Exact, 0);
      } else {
        skip(raw, "not a domain pattern");
        continue;
      }
      ++data->count;
    }
    data->domains.Build();
    data->below.Build();
    data->oneLabel.Build();
  } else if (behavior == RuleBehavior::IPCIDR) {
    data->prefixes.reserve(entries.size());
    for (const auto& entry : entries) {
      auto prefix = prefixOf(entry);
      if (!prefix) {
        skip(entry, prefix.error().message());
        continue;
      }
      data->cidrs.Add(*prefix, 0);
      data->prefixes.push_back(*prefix);
      ++data->count;
    }
    data->cidrs.Build();
  } else {
    std::vector<RulePtr> lines;
    lines.reserve(entries.size());
    for (const auto& entry : entries) {
      // Lines of a set carry no target, so none is required here and ParseRule gets an empty one.
      // Match() later uses only whether a line matched.
      auto parts = ParseRulePayload(entry, false);
      if (parts.type == "MATCH" || parts.type == "RULE-SET" || parts.type == "SUB-RULE") {
        skip(entry, "not allowed in a rule set");
        continue;
      }
      auto rule = ParseRule(parts.type, parts.payload, "", parts.params);
      if (!rule) {
        skip(entry, rule.error().message());
        continue;
      }
      if (parts.type == "IP-CIDR" || parts.type == "IP-CIDR6") {
        if (auto prefix = trie::Prefix::Parse(parts.payload)) data->prefixes.push_back(*prefix);
      }
      lines.push_back(std::move(*rule));
    }
    // Read before the move on the next line empties the vector.
    data->count = lines.size();
    data->classical = std::make_unique<RuleList>(std::move(lines));
  }

  if (bad > 0) {
    // With 3 bad entries of 3 the build fails; with 3 bad of 10 it warns and returns a set of 7.
    // No entries at all is valid and gives a set that matches nothing.
    if (data->count == 0) return failf("no usable entry in {} ({} bad, first: {})", name, bad, firstBad);
    log::warning(fmt::format("[Provider] {}: {} entries skipped, first: {}", name, bad, firstBad));
  }
  return std::shared_ptr<const RuleSetData>(std::move(data));
}

std::shared_ptr<RuleSetProvider> RuleSetProvider::create(std::string name, RuleBehavior behavior, RuleFormat format,
                                                         provider::VehicleOption vehicle, provider::ProxyLookup lookup,
                                                         std::vector<std::string> inlineEntries) {
  // Plain new, because std::make_shared cannot reach the private constructor.
  std::shared_ptr<RuleSetProvider> p(
      new RuleSetProvider(std::move(name), behavior, format, std::move(vehicle), std::move(inlineEntries)));
  if (p->vehicle_.type != provider::VehicleType::Inline) {
    // The provider owns the fetcher and the fetcher holds this callback, so a shared pointer in it
    // would form a cycle and neither would be freed. The weak pointer also needs the shared owner
    // to exist, hence the fetcher is made here and not in the constructor.
    std::weak_ptr<RuleSetProvider> weak = p;
    p->fetcher_ = provider::Fetcher::create(p->name_, p->vehicle_, std::move(lookup),
                                            [weak](std::string_view bytes) -> Result<provider::Commit> {
                                              auto self = weak.lock();
                                              if (!self) return fail("provider closed");
                                              return self->prepare(bytes);
                                            });
  }
  return p;
}

RuleSetProvider::RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                 provider::VehicleOption vehicle, std::vector<std::string> inlineEntries)
    : name_(std::move(name)),
      behavior_(behavior),
      format_(format),
      vehicle_(std::move(vehicle)),
      inlineEntries_(std::move(inlineEntries)) {}

RuleSetProvider::~RuleSetProvider() { Close(); }

// Also run by the destructor, so the fetcher can be closed twice. Inline providers have none.
void RuleSetProvider::Close() {
  if (fetcher_) fetcher_->close();
}

// Does the slow and fallible work without touching the set in use, so a broken download leaves the
// old set answering.
Result<provider::Commit> RuleSetProvider::prepare(std::string_view bytes) {
  auto entries = splitRuleList(bytes, format_);
  if (!entries) return std::unexpected(entries.error());
  auto data = buildRuleSet(behavior_, *entries, name_);
  if (!data) return std::unexpected(data.error());
  // The commit keeps the provider alive until it is run or dropped. It moves the data out, so it
  // may run only once: a second run would install a null set.
  return provider::Commit(
      [self = shared_from_this(), data = std::move(*data)]() mutable { self->install(std::move(data)); });
}

void RuleSetProvider::install(std::shared_ptr<const RuleSetData> data) {
  // Stored before the version moves, so whoever sees the new version also gets this set or a later
  // one. In the other order a caller could note the new version, copy the old prefixes and not ask
  // again.
  data_.store(std::move(data), std::memory_order_release);
  version_.fetch_add(1, std::memory_order_acq_rel);
}

std::size_t RuleSetProvider::Count() const {
  auto data = data_.load(std::memory_order_acquire);
  return data ? data->count : 0;
}

std::vector<trie::Prefix> RuleSetProvider::AddressPrefixes() const {
  // The local reference keeps this set alive during the copy, even if an update replaces it
  // meanwhile.
  auto data = data_.load(std::memory_order_acquire);
  return data ? data->prefixes : std::vector<trie::Prefix>{};
}

// A false result is final only while helper.Deferred is unset; LinearMatchFrom checks that flag
// before the result for this reason.
bool RuleSetProvider::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  auto data = data_.load(std::memory_order_acquire);
  if (!data) return false;
  switch (behavior_) {
    case RuleBehavior::Domain: {
      const std::string_view host = metadata.Host;
      if (host.empty()) return false;
      // Host x.a.com is asked whole in domains and as a.com in the other two. Host a.com is asked
      // there as com, which is why ".a.com" and "*.a.com" do not match a.com itself.
      if (data->domains.FirstAtOrAfter(host, 0)) return true;
      const auto parent = parentOf(host);
      if (parent.empty()) return false;
      return data->below.FirstAtOrAfter(parent, 0) || data->oneLabel.FirstAtOrAfter(parent, 0);
    }
    case RuleBehavior::IPCIDR: {
      const auto* ip = ruleAddress(metadata, helper, false, false);
      return ip && data->cidrs.FirstAtOrAfter(*ip, 0).has_value();
    }
    case RuleBehavior::Classical: {
      auto found = data->classical->MatchFrom(0, metadata, helper);
      if (found.status == RuleListMatch::Status::Deferred) {
        // Passes the wait on to the outer list, which then asks this set again from its first
        // line.
        helper.Deferred = true;
        return false;
      }
      return found.matched();
    }
  }
  return false;
}

asio::awaitable<Result<>> RuleSetProvider::Load(asio::any_io_executor executor) {
  // Keeps the provider alive while the coroutine is suspended, even if its owner lets go.
  auto self = shared_from_this();
  if (vehicle_.type == provider::VehicleType::Inline) {
    auto data = buildRuleSet(behavior_, inlineEntries_, name_);
    if (!data) co_return std::unexpected(data.error());
    install(std::move(*data));
    co_return Result<>{};
  }
  co_return co_await fetcher_->initial(std::move(executor));
}

asio::awaitable<Result<bool>> RuleSetProvider::Update() {
  auto self = shared_from_this();
  // Inline sets have nothing to read again.
  if (!fetcher_) co_return false;
  co_return co_await fetcher_->update();
}

std::string RuleSetProvider::MarshalJSON() const {
  nlohmann::ordered_json out;
  out["name"] = name_;
  out["type"] = "Rule";
  out["vehicleType"] = provider::toString(vehicle_.type);
  out["behavior"] = toString(behavior_);
  out["format"] = format_ == RuleFormat::YAML ? "YamlRule" : "TextRule";
  out["ruleCount"] = Count();
  if (fetcher_) {
    out["updatedAt"] =
        std::chrono::duration_cast<std::chrono::seconds>(fetcher_->updatedAt().time_since_epoch()).count();
  }
  // The replace handler turns invalid UTF-8, which a name may contain, into a replacement
  // character instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::shared_ptr<RuleSetProvider> FindRuleSet(const RuleProviderMap& providers, const std::string& name) {
  auto it = providers.find(name);
  // Also null when the name belongs to another kind of provider.
  return it == providers.end() ? nullptr : std::dynamic_pointer_cast<RuleSetProvider>(it->second);
}

}  // namespace velmora::engine::rules
