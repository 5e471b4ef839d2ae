/*
 * Writes live engine state as JSON text and turns a question about routing into connection
 * metadata. One path walks the statistics manager's trackers and adds a row per connection to a
 * single string. The other checks a request, builds the metadata for the tunnel to match, and
 * afterwards writes the tunnel's answer. Both writers use small helpers that append to the
 * caller's string. Text values taken from the engine pass through one escaping routine, so odd
 * bytes in a name cannot break the document.
 */
#include "nimbracore/connections.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "engine/common/text.h"
#include "engine/tunnel/statistic/tracker.h"

namespace velmora::nimbracore {
namespace {

namespace asio = boost::asio;

// The length of the well-formed UTF-8 sequence at the start of `s`, 0 when there is none.
std::size_t utf8Sequence(std::string_view s) {
  // Reads the first byte unconditionally, so the view must not be empty; appendJsonString calls
  // this inside its non-empty loop.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms, and F4 is the last lead
  // byte because higher ones go past U+10FFFF. The mask keeps the payload bits: for C3 A9, cp
  // starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; the test also keeps the loop below
  // inside the view.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void appendNumber(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, end);
}

// Ends with a comma, so another member must follow; callers write the last member of an object by
// hand. The name goes out unescaped and must be a plain literal.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  appendJsonString(out, value);
  out += ',';
}

// "2027-01-04T20:46:16.123Z". Connections opened in the same second share the part up to
// the seconds, so it is formatted once per second of start times, not once per row.
void appendMillisUtc(std::string& out, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // Kept per thread, so concurrent requests need no lock and cannot see each other's half-written
  // text.
  thread_local std::int64_t cachedSecond = -1;
  thread_local char cached[24];
  const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
  // Rounds down for times before 1970 too, so the remainder stays between 0 and 999: -1500 ms
  // gives second -2 and 500 ms, where plain division would give -1 and -500.
  const std::int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  if (second != cachedSecond) {
    std::time_t secs = static_cast<std::time_t>(second);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
    fmt::format_to_n(cached, sizeof(cached), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = second;
  }
  // format_to_n writes no terminator, so the length is fixed here: date, T and time take 19
  // characters.
  out.append(cached, 19);
  const int frac = static_cast<int>(ms - second * 1000);
  const char tail[] = {'.', static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                       static_cast<char>('0' + frac % 10), 'Z'};
  out.append(tail, sizeof(tail));
}

std::string endpointText(const asio::ip::address& ip, std::uint16_t port) {
  return engine::isValidIP(ip) ? engine::joinHostPort(ip.to_string(), port) : std::string();
}

// The keyword a rule document writes for each rule type, in the order of the enumeration.
constexpr std::string_view kRuleKeyword[] = {"DOMAIN",
                                             "DOMAIN-SUFFIX",
                                             "DOMAIN-KEYWORD",
                                             "DOMAIN-REGEX",
                                             "DOMAIN-WILDCARD",
                                             "GEOSITE",
                                             "GEOIP",
                                             "SRC-GEOIP",
                                             "IP-ASN",
                                             "SRC-IP-ASN",
                                             "IP-CIDR",
                                             "SRC-IP-CIDR",
                                             "IP-SUFFIX",
                                             "SRC-IP-SUFFIX",
                                             "SRC-PORT",
                                             "DST-PORT",
                                             "IN-PORT",
                                             "DSCP",
                                             "IN-USER",
                                             "IN-NAME",
                                             "IN-TYPE",
                                             "PROCESS-NAME",
                                             "PROCESS-PATH",
                                             "PROCESS-NAME-REGEX",
                                             "PROCESS-PATH-REGEX",
                                             "PROCESS-NAME-WILDCARD",
                                             "PROCESS-PATH-WILDCARD",
                                             "REMATCH-NAME",
                                             "RULE-SET",
                                             "NETWORK",
                                             "UID",
                                             "SUB-RULE",
                                             "MATCH",
                                             "AND",
                                             "OR",
                                             "NOT"};
// Catches a missing or extra keyword at build time, but not two in the wrong order. A new rule
// type needs its keyword at the position it has in the enumeration, since ruleLine indexes by
// value.
static_assert(std::size(kRuleKeyword) == static_cast<std::size_t>(engine::RuleType::NOT) + 1);

// The rule as its line reads (options such as no-resolve are not kept by the rule).
std::string ruleLine(const engine::Rule& rule) {
  const auto type = kRuleKeyword[static_cast<std::size_t>(rule.RuleType())];
  if (rule.Payload().empty()) return fmt::format("{},{}", type, rule.Adapter());
  return fmt::format("{},{},{}", type, rule.Payload(), rule.Adapter());
}

}  // namespace

// Consumes `text` from the front, and each branch takes at least one byte, so the loop ends on
// malformed input too.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // Plain ASCII, the bulk of host names and rule texts, goes in whole runs.
    std::size_t plain = 0;
    while (plain < text.size()) {
      const auto b = static_cast<unsigned char>(text[plain]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++plain;
    }
    if (plain > 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      // The run may have been the end of the text, so the loop test has to come before text[0] is
      // read.
      continue;
    }
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      text.remove_prefix(1);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      text.remove_prefix(1);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      text.remove_prefix(1);
    } else if (const std::size_t n = utf8Sequence(text); n > 0) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    } else {
      // Replaces one byte and resumes at the next, so a valid character after a broken one
      // survives. E2 82 at the end of the text gives two replacement characters.
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    }
  }
  out += '"';
}

std::string connectionsJson(const engine::statistic::Manager& manager) {
  std::string out;
  // An estimate that avoids repeated growth: 1000 connections reserve 420096 bytes. Longer rows
  // simply make the string grow.
  out.reserve(manager.Count() * 420 + 96);
  out += "{\"connections\":[";
  // Counted during the walk, so it equals the number of rows written even if connections come or
  // go after Count() was read.
  std::int64_t count = 0;
  manager.Range([&](const std::shared_ptr<engine::statistic::Tracker>& tracker) {
    const auto& info = tracker->Info();
    const auto& m = info.Metadata;
    if (count++ > 0) out += ',';
    out += '{';
    appendField(out, "id", info.UUID);
    appendField(out, "network", engine::toString(m.NetWork));
    appendField(out, "type", engine::toString(m.Type));
    appendField(out, "source", endpointText(m.SrcIP, m.SrcPort));
    appendField(out, "destination", endpointText(m.DstIP, m.DstPort));
    appendField(out, "host", m.RuleHost());
    out += "\"port\":";
    appendNumber(out, m.DstPort);
    out += ',';
    appendField(out, "process", m.Process);
    appendField(out, "processPath", m.ProcessPath);
    appendField(out, "rule", info.Rule);
    appendField(out, "rulePayload", info.RulePayload);
    // Outermost group first, down to the node, as the explanation lists it.
    out += "\"chain\":[";
    // The tracker lists the innermost hop first: a node inside a group is stored as node, group
    // and written as group, node.
    for (auto it = info.Chain.rbegin(); it != info.Chain.rend(); ++it) {
      if (it != info.Chain.rbegin()) out += ',';
      appendJsonString(out, *it);
    }
    out += "],\"upload\":";
    appendNumber(out, info.UploadTotal.load(std::memory_order_relaxed));
    out += ",\"download\":";
    appendNumber(out, info.DownloadTotal.load(std::memory_order_relaxed));
    out += ",\"start\":\"";
    appendMillisUtc(out, info.Start);
    out += "\"}";
    return true;
  });
  const auto [up, down] = manager.Total();
  out += "],\"uploadTotal\":";
  appendNumber(out, up);
  out += ",\"downloadTotal\":";
  appendNumber(out, down);
  out += ",\"count\":";
  appendNumber(out, count);
  out += '}';
  return out;
}

// Refuses bad input with an error, then fills in what a local client's connection would carry. The
// host is not resolved here, so DstIP stays unset.
Result<engine::Metadata> explainMetadata(const ExplainRequest& request) {
  const std::string_view host = request.host;
  if (host.empty()) return fail("host is empty");
  if (host.size() > 253) return fail("host is longer than 253 characters");
  if (host.find_first_of(" \t\r\n/\\@", 0) != std::string_view::npos) return failf("invalid host \"{}\"", request.host);
  // Bounds the int before it is narrowed to 16 bits further down; 65536 would otherwise wrap to 0.
  if (request.port < 1 || request.port > 65535) return failf("invalid port {}", request.port);
  engine::Metadata m;
  if (request.network == "tcp" || request.network.empty()) {
    m.NetWork = engine::NetWork::TCP;
  } else if (request.network == "udp") {
    m.NetWork = engine::NetWork::UDP;
  } else {
    return failf("unknown network \"{}\" (tcp or udp)", request.network);
  }
  // HTTP CONNECT carries TCP, so a UDP question is put as a SOCKS5 one. Rules on the inbound type
  // see this value.
  m.Type = m.NetWork == engine::NetWork::UDP ? engine::Type::Socks5 : engine::Type::HTTPS;
  m.SrcIP = boost::asio::ip::make_address_v4("127.0.0.1");
  m.DstPort = static_cast<std::uint16_t>(request.port);
  // Bracketed IPv6 literals are accepted the way users copy them from addresses.
  std::string_view name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  m.Host = std::string(name);
  if (!request.process.empty()) {
    // Either separator ends the directory part. /usr/bin/curl sets Process to curl and keeps the
    // full path; a bare curl sets Process alone and leaves ProcessPath empty.
    const auto slash = request.process.find_last_of("/\\");
    m.Process = slash == std::string::npos ? request.process : request.process.substr(slash + 1);
    if (slash != std::string::npos) m.ProcessPath = request.process;
  }
  return m;
}

std::string explanationJson(const engine::tunnel::Tunnel::Explanation& e) {
  const auto& r = e.resolution;
  std::string out = "{\"ok\":true,";
  const char* mode = e.mode == engine::TunnelMode::Global   ? "global"
                     : e.mode == engine::TunnelMode::Direct ? "direct"
                                                            : "rule";
  appendField(out, "mode", mode);
  out += "\"matched\":";
  out += r.rule ? "true" : "false";
  out += ",\"rule\":";
  if (r.rule) {
    out += "{\"index\":";
    appendNumber(out, static_cast<std::int64_t>(r.ruleIndex));
    out += ',';
    appendField(out, "type", engine::toString(r.rule->RuleType()));
    appendField(out, "payload", r.rule->Payload());
    appendField(out, "subRules", r.subRules);
    out += "\"text\":";
    appendJsonString(out, ruleLine(*r.rule));
    out += "},";
  } else {
    out += "null,";
  }
  // Without a rule the target is the chosen outbound's name, or empty text when there is no
  // outbound.
  appendField(out, "target", r.rule ? r.target : (r.proxy ? r.proxy->Name() : std::string()));
  out += "\"chain\":[";
  for (std::size_t i = 0; i < e.chain.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, e.chain[i]);
  }
  out += "],";
  appendField(out, "node", e.chain.empty() ? std::string() : e.chain.back());
  appendField(out, "destinationIP", engine::isValidIP(e.metadata.DstIP) ? e.metadata.DstIP.to_string() : std::string());
  // Stays empty when a rule decided in rule mode. The mode is tested first because global and
  // direct mode do not depend on a rule match.
  std::string reason;
  if (e.mode == engine::TunnelMode::Global) {
    reason = "global mode: every connection takes GLOBAL";
  } else if (e.mode == engine::TunnelMode::Direct) {
    reason = "direct mode: every connection goes DIRECT";
  } else if (!r.rule) {
    reason = "no rule matched: the connection goes DIRECT";
  }
  out += "\"reason\":";
  appendJsonString(out, reason);
  out += '}';
  return out;
}

}  // namespace velmora::nimbracore
