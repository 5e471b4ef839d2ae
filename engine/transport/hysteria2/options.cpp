/*
 * Turns one YAML proxy entry into the settings a Hysteria 2 client is started with, in two steps.
 * decodeOption copies the keys into a Hysteria2Option and checks only that each value has the
 * right shape. buildOptions then checks ranges and combinations, fills in fallbacks, and hands the
 * textual rates, ports and hop interval to the three parsers, which keep no state and can be
 * called alone. Failures travel back as Result errors, except that an unreadable rate becomes 0.
 */
#include "engine/transport/hysteria2/options.h"

#include <charconv>

#include <yaml-cpp/yaml.h>

#include "engine/common/text.h"

namespace velmora::engine::hysteria2 {

namespace {

// The whole text must be the number: from_chars stops at the first foreign character, so the end
// pointer is compared to reject "12x". It skips no leading spaces, hence the trimming by callers,
// and a value too large for T gives nullopt rather than a wrapped number.
template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// An absent or null key leaves out untouched, which is how the defaults set in Hysteria2Option
// survive decoding.
template <class T>
Result<void> readKey(const YAML::Node& entry, const char* key, T& out) {
  const YAML::Node node = entry[key];
  if (!node || node.IsNull()) return {};
  // as<T>() throws when the text does not convert, for instance "abc" for an int; the catch turns
  // that into an ordinary error like the shape checks.
  try {
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!node.IsSequence()) return failf("{}: want a list of strings", key);
      out.clear();
      for (const auto& item : node) out.push_back(item.as<std::string>());
    } else {
      if (!node.IsScalar()) return failf("{}: want a single value", key);
      out = node.as<T>();
    }
  } catch (const YAML::Exception&) {
    return failf("{}: invalid value", key);
  }
  return {};
}

}  // namespace

Result<Hysteria2Option> decodeOption(const YAML::Node& entry) {
  if (!entry.IsMap()) return fail("hysteria2: proxy entry is not a map");
  Hysteria2Option o;
  Result<void> r;
// Returns from decodeOption at the first bad key, so the caller gets either a complete option or a
// single error. A new key needs a field with a default in Hysteria2Option and one line here.
#define VELMORA_KEY(key, field) \
  if (r = readKey(entry, key, o.field); !r) return std::unexpected(r.error());
  VELMORA_KEY("name", name)
  VELMORA_KEY("server", server)
  VELMORA_KEY("port", port)
  VELMORA_KEY("ports", ports)
  VELMORA_KEY("hop-interval", hopInterval)
  VELMORA_KEY("up", up)
  VELMORA_KEY("down", down)
  VELMORA_KEY("password", password)
  VELMORA_KEY("obfs", obfs)
  VELMORA_KEY("obfs-password", obfsPassword)
  VELMORA_KEY("obfs-min-packet-size", obfsMinPacketSize)
  VELMORA_KEY("obfs-max-packet-size", obfsMaxPacketSize)
  VELMORA_KEY("sni", sni)
  VELMORA_KEY("skip-cert-verify", skipCertVerify)
  VELMORA_KEY("name-cert-verify", nameCertVerify)
  VELMORA_KEY("fingerprint", fingerprint)
  VELMORA_KEY("certificate", certificate)
  VELMORA_KEY("private-key", privateKey)
  VELMORA_KEY("alpn", alpn)
  VELMORA_KEY("cwnd", cwnd)
  VELMORA_KEY("bbr-profile", bbrProfile)
  VELMORA_KEY("udp-mtu", udpMtu)
  VELMORA_KEY("handshake-timeout", handshakeTimeout)
  VELMORA_KEY("initial-stream-receive-window", initialStreamReceiveWindow)
  VELMORA_KEY("max-stream-receive-window", maxStreamReceiveWindow)
  VELMORA_KEY("initial-connection-receive-window", initialConnectionReceiveWindow)
  VELMORA_KEY("max-connection-receive-window", maxConnectionReceiveWindow)
  VELMORA_KEY("udp", udp)
  VELMORA_KEY("tfo", tfo)
  VELMORA_KEY("mptcp", mptcp)
  VELMORA_KEY("interface-name", interfaceName)
  VELMORA_KEY("routing-mark", routingMark)
  VELMORA_KEY("dialer-proxy", dialerProxy)
#undef VELMORA_KEY
  if (const YAML::Node ech = entry["ech-opts"]; ech && ech.IsMap())
    if (r = readKey(ech, "enable", o.echEnabled); !r) return failWrap("ech-opts", r.error());
  return o;
}

// A bare number counts as megabits per second: "100" becomes "100 Mbps", then 100 * 1000000 / 8 =
// 12500000. A capital B means bytes and skips the division, so "2 MBps" gives 2000000. Prefixes
// are decimal and case matters: "10 kbps" gives 0.
std::uint64_t parseRate(std::string_view text) {
  text = trim(text, " \t");
  if (text.empty()) return 0;
  // Declared outside the if because text may go on viewing this string until the end of the
  // function.
  std::string normalised;
  if (auto plain = parseNumber<std::uint64_t>(text)) {
    normalised = std::to_string(*plain) + " Mbps";
    text = normalised;
  }
  // ^(\d+)\s*([KMGT]?)([Bb])ps$
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 0) return 0;
  auto number = parseNumber<std::uint64_t>(text.substr(0, i));
  if (!number) return 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v'))
    ++i;
  std::uint64_t scale = 1;
  if (i < text.size()) {
    switch (text[i]) {
      case 'K':
        scale = 1000ull;
        ++i;
        break;
      case 'M':
        scale = 1000ull * 1000;
        ++i;
        break;
      case 'G':
        scale = 1000ull * 1000 * 1000;
        ++i;
        break;
      case 'T':
        scale = 1000ull * 1000 * 1000 * 1000;
        ++i;
        break;
      default: break;
    }
  }
  if (i >= text.size() || (text[i] != 'B' && text[i] != 'b')) return 0;
  const bool bits = text[i] == 'b';
  if (text.substr(i + 1) != "ps") return 0;
  // Tested by division because the product itself could wrap; a rate too large for 64 bits yields
  // 0, like unreadable text.
  if (*number > UINT64_MAX / scale) return 0;
  const std::uint64_t value = *number * scale;
  return bits ? value / 8 : value;
}

// A single port becomes a range with equal ends: "443, 5000-6000," gives {443, 443} and {5000,
// 6000}. Empty parts are skipped, so empty text or bare commas give an empty list and no error,
// which callers must check for. Ranges keep their order and are not merged.
Result<std::vector<PortRange>> parsePortRanges(std::string_view text) {
  std::vector<PortRange> out;
  auto parsePort = [](std::string_view s) -> std::optional<std::uint16_t> {
    auto v = parseNumber<unsigned>(trim(s, " \t"));
    if (!v || *v == 0 || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
  };
  std::size_t start = 0;
  // After a trailing comma start equals the size, and the empty last part ends the loop; otherwise
  // start ends up one past the size.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = trim(text.substr(start, comma - start), " \t");
    start = comma + 1;
    if (part.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    if (auto dash = part.find('-'); dash != std::string_view::npos) {
      auto a = parsePort(part.substr(0, dash));
      auto b = parsePort(part.substr(dash + 1));
      if (!a || !b || *a > *b) return failf("invalid port range: {}", part);
      out.push_back({*a, *b});
    } else {
      auto p = parsePort(part);
      if (!p) return failf("invalid port: {}", part);
      out.push_back({*p, *p});
    }
  }
  return out;
}

// Seconds, as one number or "low-high": "10" gives 10 to 10, "3-60" gives 5 to 60, "20-10" gives
// 20 to 20, and empty text gives 30 to 30.
Result<HopInterval> parseHopInterval(std::string_view text) {
  text = trim(text, " \t");
  std::uint64_t lo = 0, hi = 0;
  if (!text.empty()) {
    const auto dash = text.find('-');
    // Without a dash, substr(0, npos) takes the whole text and b is a copy of a.
    auto a = parseNumber<std::uint64_t>(trim(text.substr(0, dash), " \t"));
    auto b = dash == std::string_view::npos ? a : parseNumber<std::uint64_t>(trim(text.substr(dash + 1), " \t"));
    if (!a || !b) return failf("invalid hop-interval: {}", text);
    lo = *a;
    hi = *b;
  }
  // The order counts: the fallback for 0 must precede the floor of 5, or 0 would become 5, and the
  // upper bound is raised last, against the final lower one.
  if (lo == 0) lo = 30;
  if (lo < 5) lo = 5;
  if (hi < lo) hi = lo;
  return HopInterval{std::chrono::seconds(lo), std::chrono::seconds(hi)};
}

Result<BuiltOptions> buildOptions(const Hysteria2Option& o) {
  BuiltOptions out;
  ClientOptions& c = out.client;
  // Port 0 passes here because the entry may give only a ports list; whether some port exists is
  // decided once that list is parsed.
  if (o.port < 0 || o.port > 65535) return fail("invalid port");
  out.address = joinHostPort(o.server, static_cast<std::uint16_t>(o.port));
  c.server = o.server;
  c.port = static_cast<std::uint16_t>(o.port);

  if (!o.obfs.empty()) {
    if (o.obfsPassword.empty()) return fail("missing obfs password");
    if (o.obfs == "salamander") {
      c.salamanderPassword = o.obfsPassword;
    } else if (o.obfs == "gecko") {
      // A maximum of 0 is exempt from the ordering check, so a minimum of 1200 with a maximum of 0
      // is accepted and passed on as it stands.
      if (o.obfsMinPacketSize < 0 || o.obfsMaxPacketSize < 0 ||
          (o.obfsMaxPacketSize > 0 && o.obfsMinPacketSize > o.obfsMaxPacketSize))
        return fail("invalid gecko packet size bounds");
      out.obfsMinPacketSize = o.obfsMinPacketSize;
      out.obfsMaxPacketSize = o.obfsMaxPacketSize;
    } else {
      return failf("unknown obfs type: {}", o.obfs);
    }
    out.obfs = o.obfs;
  }

  c.serverName = o.sni.empty() ? o.server : o.sni;
  c.skipCertVerify = o.skipCertVerify;
  c.fingerprint = o.fingerprint;
  c.verifyName = o.nameCertVerify;
  c.certificate = o.certificate;
  c.privateKey = o.privateKey;
  if (!o.alpn.empty()) c.alpn = o.alpn;

  c.udpMtu = o.udpMtu <= 0 ? 1197 : static_cast<std::size_t>(o.udpMtu);
  // Zero means unset for the windows, so the defaults of ClientOptions stay in force.
  if (o.initialStreamReceiveWindow) c.initialStreamReceiveWindow = o.initialStreamReceiveWindow;
  if (o.maxStreamReceiveWindow) c.maxStreamReceiveWindow = o.maxStreamReceiveWindow;
  if (o.initialConnectionReceiveWindow) c.initialConnectionReceiveWindow = o.initialConnectionReceiveWindow;
  if (o.maxConnectionReceiveWindow) c.maxConnectionReceiveWindow = o.maxConnectionReceiveWindow;

  c.upBytesPerSecond = parseRate(o.up);
  c.downBytesPerSecond = parseRate(o.down);

  if (!o.ports.empty()) {
    auto ranges = parsePortRanges(o.ports);
    if (!ranges) return std::unexpected(ranges.error());
    // A list such as "," holds no range; the client then keeps to its single port and hop-interval
    // is not even parsed.
    if (!ranges->empty()) {
      auto interval = parseHopInterval(o.hopInterval);
      if (!interval) return std::unexpected(interval.error());
      c.hopPorts = std::move(*ranges);
      c.hopIntervalMin = interval->min;
      c.hopIntervalMax = interval->max;
    }
  }
  if (c.port == 0 && c.hopPorts.empty()) return fail("invalid port");
  // With only a list, the address takes the first port of the first range: "5000-6000,443" shows
  // port 5000, while c.port stays 0.
  if (c.port == 0) out.address = joinHostPort(o.server, c.hopPorts.front().first);

  if (o.handshakeTimeout > 0) c.handshakeTimeout = std::chrono::seconds(o.handshakeTimeout);
  c.password = o.password;
  return out;
}

}  // namespace velmora::engine::hysteria2
