/*
 * Turns the text of a rule into a rule object. ParseRuleLine splits a line into type, payload,
 * target and params with ParseRulePayload, then ParseRule enters parseRule, which picks the rule
 * class by the uppercased type and validates the payload before building it. Logical types go
 * through parseLogicChildren, which cuts out each parenthesised child and calls parseRule again
 * one level deeper. Errors travel back as Result values, so a bad child fails the whole rule. The
 * geo rules also load their data from the global geodata store while parsing.
 */
#include "engine/rules/parser.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/log.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/trie/cidr_index.h"
#include "engine/constant/ranges.h"
#include "engine/rules/common/domain.h"
#include "engine/rules/common/ip.h"
#include "engine/rules/common/misc.h"
#include "engine/rules/common/rule_set.h"

namespace velmora::engine::rules {

namespace {
constexpr std::string_view kSpace = " \t\r\n\v\f";
}  // namespace

// Returns a view into the caller's text, which must outlive it. Once a non-space character is
// found, the search from the end must find one too, so only the all-blank case needs a check.
std::string_view trimSpace(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

namespace {

// Changes ASCII letters only, independent of the locale; other bytes pass through untouched.
std::string toUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Keeps empty fields and returns at least one part: "a,,b" gives three and an empty text gives one
// empty part. ParseRulePayload relies on this when it reads parts[0]. The parts are views into the
// given text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    auto next = text.find(sep, pos);
    parts.push_back(text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return parts;
}

// Puts the commas back between parts begin to end - 1, and gives an empty string when the range is
// empty. Spaces trimmed from around the parts are not restored.
std::string join(const std::vector<std::string_view>& parts, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += ',';
    out.append(parts[i]);
  }
  return out;
}

// For these types a comma can belong to the payload itself, as in the regex "a{1,3}" or a list of
// child rules, so the line can't be cut at fixed positions.
bool takesCommaPayload(std::string_view type) {
  return type == "OR" || type == "AND" || type == "NOT" || type == "SUB-RULE" || type == "DOMAIN-REGEX" ||
         type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX";
}

// The comparison is exact and case-sensitive. Params that nothing asks for are ignored without an
// error.
bool hasParam(const std::vector<std::string>& params, std::string_view name) {
  return std::find(params.begin(), params.end(), name) != params.end();
}

// Names separated by "/", each trimmed; empty names are dropped.
std::vector<std::string> splitNames(std::string_view payload) {
  std::vector<std::string> names;
  for (auto part : split(payload, '/'))
    if (auto name = trimSpace(part); !name.empty()) names.emplace_back(name);
  return names;
}

// Declared ahead because parseLogicChildren and parseRule call each other; depth counts how many
// logical rules enclose the current one.
Result<RulePtr> parseRule(std::string_view type, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const std::shared_ptr<const SubRuleMap>& subRules,
                          int depth);

// The children of a logical payload: "(" child ")" ... inside one outer pair.
Result<std::vector<RulePtr>> parseLogicChildren(std::string_view payload,
                                                const std::shared_ptr<const SubRuleMap>& subRules, int depth) {
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') return fail("payload format error");
  // Each level adds stack frames to the recursion, so deeply nested input is refused here before
  // its children are parsed.
  if (depth >= kMaxLogicDepth) return failf("logic rule nested deeper than {} levels", kMaxLogicDepth);

  // Each pair holds the positions of an opening parenthesis and its closing one; open is the stack
  // of those still waiting to be closed.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(i);
    } else if (payload[i] == ')') {
      if (open.empty()) return fail("missing '('");
      pairs.emplace_back(open.back(), i);
      open.pop_back();
    }
  }
  if (!open.empty()) return fail("format error is missing )");
  // Pairs are recorded when they close, so inner ones come first. Sorting by opening position puts
  // a parent ahead of what it contains: "((A,x),(B,y))" yields (1,5), (7,11), (0,12) and becomes
  // (0,12), (1,5), (7,11).
  std::sort(pairs.begin(), pairs.end());

  std::vector<RulePtr> children;
  std::size_t takenEnd = 0;
  bool taken = false;
  for (auto [begin, end] : pairs) {
    // The pair around the whole payload is only the wrapper. In the example above (0,12) is
    // skipped, leaving (1,5) and (7,11) as the two children.
    if (begin == 0 && end == payload.size() - 1) continue;
    // Deeper pairs belong to the child's own text. They are handled when parseRule recurses into a
    // logical child, and balanced parentheses inside a regex are passed over in the same way.
    if (taken && begin < takenEnd) continue;  // inside a child already taken
    taken = true;
    takenEnd = end;
    auto text = payload.substr(begin + 1, end - begin - 1);
    auto child = ParseRulePayload(text, false);
    if (child.type.empty()) return failf("[{}] format is error", text);
    // Children are built with an empty target, while SUB-RULE needs one as its list name and MATCH
    // has no condition to combine.
    if (child.type == "MATCH" || child.type == "SUB-RULE")
      return failf("unsupported rule type [{}] on logic rule", child.type);
    auto rule = parseRule(child.type, child.payload, "", child.params, subRules, depth + 1);
    if (!rule) return std::unexpected(rule.error());
    children.push_back(std::move(*rule));
  }
  return children;
}

Result<Ranges<std::uint16_t>> portRanges(std::string_view payload) {
  auto ranges = parseUnsignedRanges<std::uint16_t>(payload);
  if (!ranges) return failf("payloadRule error, {}", ranges.error().message());
  // A port rule with no ranges could never match, so an empty list is an error.
  if (ranges->empty()) return fail("payloadRule error");
  return ranges;
}

Result<RulePtr> dscpRule(std::string payload, std::string target) {
  // Parsed as 16-bit so that a value such as 300 reaches the check against 63 and is refused,
  // instead of depending on how an 8-bit parse treats it.
  auto ranges = parseUnsignedRanges<std::uint16_t>(payload);
  if (!ranges) return failf("parse DSCP rule fail: {}", ranges.error().message());
  Ranges<std::uint8_t> values;
  for (const auto& r : *ranges) {
    if (r.end > 63) return fail("DSCP couldn't be negative or exceed 63");
    values.push_back({static_cast<std::uint8_t>(r.start), static_cast<std::uint8_t>(r.end)});
  }
  return std::make_shared<DSCPRule>(std::move(payload), std::move(target), std::move(values));
}

Result<RulePtr> ipSuffixRule(std::string payload, std::string target, bool source, bool noResolve) {
  // The last slash separates the address from the bit count.
  auto slash = payload.rfind('/');
  if (slash == std::string::npos) return fail("payloadRule error");
  boost::system::error_code err;
  auto address = asio::ip::make_address(payload.substr(0, slash), err);
  // An IPv6 address with a non-zero scope id is refused, as the scope is not part of the address
  // bytes being compared.
  if (err || (address.is_v6() && address.to_v6().scope_id() != 0)) return fail("payloadRule error");
  auto bitsText = std::string_view(payload).substr(slash + 1);
  unsigned bits = 0;
  auto [ptr, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // The number must fill the rest of the text, so "8x" fails because ptr stops at the x. The limit
  // follows the address family: 33 is refused for IPv4 but accepted for IPv6.
  if (bitsText.empty() || ec != std::errc() || ptr != bitsText.data() + bitsText.size() ||
      bits > (address.is_v6() ? 128u : 32u))
    return fail("payloadRule error");
  // bitsText is a view into payload, so payload may be moved away only now that the number has
  // been read.
  return std::make_shared<IPSuffixRule>(std::move(payload), std::move(target), trie::AddressBytes::Of(address), bits,
                                        source, noResolve);
}

Result<RulePtr> geoIPRule(std::string payload, std::string target, bool source, bool noResolve) {
  // "lan" in any letter case is answered before the store is touched, so it needs no database;
  // both data arguments stay null.
  if (toLower(payload) == "lan")
    return std::make_shared<GeoIPRule>(payload, target, source, noResolve, nullptr, nullptr);
  auto& store = geodata::Store::Global();
  // The store's mode decides the data source: geodata mode passes a list of records as the last
  // argument, the other mode passes a country reader in the place before it. The unused one is
  // null.
  if (store.GeodataMode()) {
    // The file has to be ready before the list for this code is requested; a failure is logged and
    // also returned, so the rule is not created.
    if (auto ready = store.EnsureGeoIPFile(); !ready) {
      log::error(fmt::format("can't initial GeoIP: {}", ready.error().message()));
      return std::unexpected(ready.error());
    }
    auto list = store.GeoIP(toLower(payload));
    if (!list) return failf("[GeoIP] {}", list.error().message());
    log::info(fmt::format("Finished initial GeoIP rule {} => {}, records: {}", payload, target, (*list)->Count()));
    return std::make_shared<GeoIPRule>(payload, target, source, noResolve, nullptr, *list);
  }
  auto reader = store.Country();
  if (!reader) {
    log::error(fmt::format("can't initial GeoIP: {}", reader.error().message()));
    return std::unexpected(reader.error());
  }
  return std::make_shared<GeoIPRule>(payload, target, source, noResolve, *reader, nullptr);
}

// The reader is fetched while parsing, so a missing ASN database makes the rule fail here and not
// at match time.
Result<RulePtr> asnRule(std::string payload, std::string target, bool source, bool noResolve) {
  auto reader = geodata::Store::Global().Asn();
  if (!reader) {
    log::error(fmt::format("can't initial ASN: {}", reader.error().message()));
    return std::unexpected(reader.error());
  }
  return std::make_shared<IPASNRule>(std::move(payload), std::move(target), source, noResolve, *reader);
}

Result<RulePtr> geoSiteRule(std::string payload, std::string target) {
  auto& store = geodata::Store::Global();
  // Same order as for GEOIP: make sure the file is there, then load the named list. Here the name
  // is passed on as written, not lowercased.
  if (auto ready = store.EnsureGeoSiteFile(); !ready) {
    log::error(fmt::format("can't initial GeoSite: {}", ready.error().message()));
    return std::unexpected(ready.error());
  }
  auto list = store.GeoSite(payload);
  if (!list) return failf("load GeoSite data error, {}", list.error().message());
  log::info(fmt::format("Finished initial GeoSite rule {} => {}, records: {}", payload, target, (*list)->Count()));
  return std::make_shared<GeoSiteRule>(std::move(payload), std::move(target), *list);
}

Result<RulePtr> parseRule(std::string_view typeText, std::string_view payloadText, std::string_view targetText,
                          const std::vector<std::string>& params, const std::shared_ptr<const SubRuleMap>& subRules,
                          int depth) {
  std::string type = toUpper(typeText);
  std::string payload(payloadText);
  std::string target(targetText);
  // MATCH is the only type that works without a payload. This check also catches a comma-taking
  // type given just one field, which ParseRulePayload reads as the target.
  if (payload.empty() && type != "MATCH") return failf("missing subsequent parameters: {}", type);

  bool noResolve = hasParam(params, "no-resolve");
  bool source = hasParam(params, "src");
  using RT = engine::RuleType;

  if (type == "DOMAIN") return std::make_shared<DomainRule>(RT::Domain, payload, target);
  if (type == "DOMAIN-SUFFIX") return std::make_shared<DomainRule>(RT::DomainSuffix, payload, target);
  if (type == "DOMAIN-KEYWORD") return std::make_shared<DomainRule>(RT::DomainKeyword, payload, target);
  if (type == "DOMAIN-WILDCARD") return std::make_shared<DomainRule>(RT::DomainWildcard, payload, target);
  if (type == "DOMAIN-REGEX") {
    // The pattern is compiled while parsing, so a bad regex is reported as a parse error.
    auto rule = DomainRegexRule::Make(RT::DomainRegex, payload, target);
    if (!rule) return std::unexpected(rule.error());
    return *rule;
  }
  if (type == "GEOSITE") return geoSiteRule(payload, target);
  if (type == "GEOIP") return geoIPRule(payload, target, source, noResolve);
  // The SRC- forms fix both flags to true, whatever the params say.
  if (type == "SRC-GEOIP") return geoIPRule(payload, target, true, true);
  if (type == "IP-ASN") return asnRule(payload, target, source, noResolve);
  if (type == "SRC-IP-ASN") return asnRule(payload, target, true, true);
  if (type == "IP-CIDR" || type == "IP-CIDR6" || type == "SRC-IP-CIDR") {
    auto prefix = trie::Prefix::Parse(payload);
    if (!prefix) return fail("payloadRule error");
    bool src = source || type == "SRC-IP-CIDR";
    // Unlike GEOIP, IP-ASN and IP-SUFFIX, a CIDR rule with the "src" param also turns on
    // no-resolve: IP-CIDR with "src" alone behaves like SRC-IP-CIDR.
    return std::make_shared<IPCIDRRule>(payload, target, *prefix, src, noResolve || src);
  }
  if (type == "IP-SUFFIX") return ipSuffixRule(payload, target, source, noResolve);
  if (type == "SRC-IP-SUFFIX") return ipSuffixRule(payload, target, true, true);
  if (type == "SRC-PORT" || type == "DST-PORT" || type == "IN-PORT") {
    auto ranges = portRanges(payload);
    if (!ranges) return std::unexpected(ranges.error());
    RT rt = type == "SRC-PORT" ? RT::SrcPort : type == "DST-PORT" ? RT::DstPort : RT::InPort;
    return std::make_shared<PortRule>(rt, payload, target, std::move(*ranges));
  }
  if (type == "DSCP") return dscpRule(payload, target);
  if (type == "IN-USER" || type == "IN-NAME" || type == "REMATCH-NAME") {
    auto names = splitNames(payload);
    // Blank names have already been dropped, so a payload such as "/ /" arrives here as an empty
    // list and is refused.
    if (names.empty()) {
      if (type == "IN-USER") return fail("in user couldn't be empty");
      if (type == "IN-NAME") return fail("in name couldn't be empty");
      return fail("rematch name couldn't be empty");
    }
    RT rt = type == "IN-USER" ? RT::InUser : type == "IN-NAME" ? RT::InName : RT::RematchName;
    return std::make_shared<NameListRule>(rt, payload, target, std::move(names));
  }
  if (type == "IN-TYPE") {
    std::vector<engine::Type> types;
    for (const auto& name : splitNames(payload)) {
      // SOCKS stands for both protocol versions, so it adds two entries; other names go through
      // parseType, and one unknown name fails the whole rule.
      if (equalFold(name, "SOCKS")) {
        types.push_back(engine::Type::Socks4);
        types.push_back(engine::Type::Socks5);
        continue;
      }
      auto parsed = parseType(name);
      if (!parsed) return std::unexpected(parsed.error());
      types.push_back(*parsed);
    }
    if (types.empty()) return fail("in type couldn't be empty");
    return std::make_shared<InTypeRule>(payload, target, std::move(types));
  }
  // Only the regex forms carry a compiled pattern; the plain and wildcard forms pass null and
  // compare against the payload text.
  if (type == "PROCESS-NAME") return std::make_shared<ProcessRule>(RT::ProcessName, payload, target, nullptr);
  if (type == "PROCESS-PATH") return std::make_shared<ProcessRule>(RT::ProcessPath, payload, target, nullptr);
  if (type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX") {
    auto regex = compileRegex(payload);
    if (!regex) return std::unexpected(regex.error());
    RT rt = type == "PROCESS-NAME-REGEX" ? RT::ProcessNameRegex : RT::ProcessPathRegex;
    return std::make_shared<ProcessRule>(rt, payload, target, std::move(*regex));
  }
  if (type == "PROCESS-NAME-WILDCARD")
    return std::make_shared<ProcessRule>(RT::ProcessNameWildcard, payload, target, nullptr);
  if (type == "PROCESS-PATH-WILDCARD")
    return std::make_shared<ProcessRule>(RT::ProcessPathWildcard, payload, target, nullptr);
  if (type == "NETWORK") {
    if (equalFold(payload, "TCP")) return std::make_shared<NetworkRule>(payload, target, engine::NetWork::TCP);
    if (equalFold(payload, "UDP")) return std::make_shared<NetworkRule>(payload, target, engine::NetWork::UDP);
    return fail("unsupported network type, only TCP/UDP");
  }
  // Socket owners are not mapped to user ids on the product's platform.
  if (type == "UID") return fail("uid rule not support this platform");
  // The payload is a provider name and is not checked here, because the provider is looked up at
  // match time.
  if (type == "RULE-SET") return std::make_shared<RuleSetRule>(payload, target, source, noResolve);
  if (type == "AND" || type == "OR" || type == "NOT") {
    auto children = parseLogicChildren(payload, subRules, depth);
    if (!children) return std::unexpected(children.error());
    // Logic::Match treats a NOT without exactly one child as no match, so the mistake is reported
    // here instead.
    if (type == "NOT" && children->size() != 1) return fail("not rule must contain one rule");
    RT rt = type == "AND" ? RT::AND : type == "OR" ? RT::OR : RT::NOT;
    return std::make_shared<Logic>(rt, payload, target, std::move(*children));
  }
  if (type == "SUB-RULE") {
    // The condition comes with just its own pair, as in "(NETWORK,tcp)", which parseLogicChildren
    // would skip as the wrapper. The added pair becomes the wrapper, and the condition is then
    // found as the one child.
    auto children = parseLogicChildren("(" + payload + ")", subRules, depth);
    if (!children) return std::unexpected(children.error());
    if (children->size() != 1) return fail("Sub-Rule rule must contain one rule");
    // target is the name of a sub-rule list. It is not looked up until matching, so lists can
    // refer to each other whatever order they are parsed in.
    return std::make_shared<Logic>(payload, target, std::move(children->front()), subRules);
  }
  if (type == "MATCH") return std::make_shared<MatchRule>(target);
  return failf("unsupported rule type: {}", type);
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool targetRequired) {
  auto parts = split(line, ',');
  for (auto& part : parts) part = trimSpace(part);
  RulePayload out;
  out.type = toUpper(parts[0]);
  if (parts.size() < 2) return out;

  if (takesCommaPayload(out.type)) {
    if (targetRequired) {
      // With a target, the last field is the target and everything between it and the type is
      // joined again. "AND,((NETWORK,udp),(DST-PORT,443)),REJECT" splits into six parts; parts 1
      // to 4 form the payload. These types never get params.
      out.target = std::string(parts.back());
      out.payload = join(parts, 1, parts.size() - 1);
    } else {
      out.payload = join(parts, 1, parts.size());
    }
    return out;
  }
  // MATCH has no payload, so its second field is the target even when no target is required.
  if (out.type == "MATCH") {
    out.target = std::string(parts[1]);
    return out;
  }
  out.payload = std::string(parts[1]);
  std::size_t paramsFrom = 2;
  // With only two fields the target stays empty, which ParseRuleLine reports as an invalid format.
  if (targetRequired && parts.size() > 2) {
    out.target = std::string(parts[2]);
    paramsFrom = 3;
  }
  for (std::size_t i = paramsFrom; i < parts.size(); ++i) out.params.emplace_back(parts[i]);
  return out;
}

Result<RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const std::shared_ptr<const SubRuleMap>& subRules) {
  return parseRule(type, payload, target, params, subRules, 0);
}

Result<RulePtr> ParseRuleLine(std::string_view line, const std::shared_ptr<const SubRuleMap>& subRules) {
  auto parts = ParseRulePayload(line, true);
  // The target is checked only on this path; ParseRule accepts an empty one, as children of
  // logical rules have none.
  if (parts.target.empty()) return failf("[{}] error: format invalid", line);
  return ParseRule(parts.type, parts.payload, parts.target, parts.params, subRules);
}

}  // namespace velmora::engine::rules
