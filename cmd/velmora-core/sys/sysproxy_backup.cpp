#include "cmd/velmora-core/sys/sysproxy_backup.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "cmd/velmora-core/sys/platform.h"
#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/sysproxy.h"
#include "cmd/velmora-core/sys/text.h"

namespace velmora::core::sys {
namespace {

constexpr std::string_view kHeader = "velmora-sysproxy-backup 1";

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string percentEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexDigit(s[i + 1]);
    const int lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

template <class Int>
std::optional<Int> parseInt(std::string_view s) {
  Int v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether the Internet settings hold what the client writes, by the record of what it
// wrote or, without one, by the bypass list nobody else writes.
bool pointsAtUs(std::optional<std::uint32_t> enable, const std::optional<std::string>& server,
                const std::optional<std::string>& proxyOverride, const std::optional<SysProxyBackup>& backup) {
  if (enable != 1u || !server || !parseLoopbackServer(*server)) return false;
  if (backup) return trimSpace(*server) == trimSpace(backup->wrote);
  return proxyOverride && *proxyOverride == kProxyBypassList;
}

}  // namespace

namespace detail {

Result<std::string> restoreProxyValues(RegistryKey& key, const SysProxyBackup& b) {
  // After the switch, each value is put back on its own, so one refused write does not keep
  // the others from being restored; every failure is reported.
  std::vector<std::string> failures;
  std::string wrote;
  auto note = [&](std::string_view name, const Result<>& r, std::string what) {
    if (!r) {
      if (!(what == "(deleted)" && isNotFound(r.error()))) {
        failures.push_back(fmt::format("restore {}: {}", name, r.error().message()));
        return;
      }
    }
    if (!wrote.empty()) wrote += ' ';
    wrote += fmt::format("{}={}", name, what);
  };
  const std::uint32_t enable = b.hasEnable ? b.prevEnable : 0;
  // Without the switch nothing else is touched: the settings stay recognisably ours, so
  // the next attempt (the exit, the next start, the UI) still knows to put them back.
  if (auto r = key.setDword("ProxyEnable", enable); !r) return failWrap("restore ProxyEnable", r.error());
  note("ProxyEnable", {}, std::to_string(enable));
  if (b.hasServer) {
    note("ProxyServer", key.setString("ProxyServer", b.prevServer), b.prevServer);
  } else {
    note("ProxyServer", key.deleteValue("ProxyServer"), "(deleted)");
  }
  if (b.hasOverride) {
    note("ProxyOverride", key.setString("ProxyOverride", b.prevOverride),
         b.prevOverride == kProxyBypassList ? std::string("(bypass list)") : b.prevOverride);
  } else {
    note("ProxyOverride", key.deleteValue("ProxyOverride"), "(deleted)");
  }
  if (!failures.empty()) {
    std::string text = failures.front();
    for (std::size_t i = 1; i < failures.size(); ++i) text += "; " + failures[i];
    return fail(std::move(text));
  }
  return wrote;
}

}  // namespace detail

std::string encodeSysProxyBackup(const SysProxyBackup& b) {
  std::string body(kHeader);
  body += '\n';
  body += fmt::format("owner={}\n", b.ownerPid);
  body += "wrote=" + percentEncode(b.wrote) + "\n";
  if (b.hasEnable) body += fmt::format("enable={}\n", b.prevEnable);
  if (b.hasServer) body += "server=" + percentEncode(b.prevServer) + "\n";
  if (b.hasOverride) body += "override=" + percentEncode(b.prevOverride) + "\n";
  body += fmt::format("sum={:016x}\n", fnv1a(body));
  return body;
}

Result<SysProxyBackup> decodeSysProxyBackup(std::string_view text) {
  const auto sumAt = text.rfind("sum=");
  if (sumAt == std::string_view::npos || (sumAt > 0 && text[sumAt - 1] != '\n')) return fail("no checksum");
  const std::string_view body = text.substr(0, sumAt);
  std::string_view sum = text.substr(sumAt + 4);
  if (!sum.ends_with('\n')) return fail("unterminated checksum");
  sum.remove_suffix(1);
  if (sum != fmt::format("{:016x}", fnv1a(body))) return fail("checksum mismatch");

  SysProxyBackup b;
  bool sawOwner = false;
  bool sawWrote = false;
  std::string_view rest = body;
  for (int lineNo = 1; !rest.empty(); ++lineNo) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return failf("line {}: unterminated", lineNo);
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (lineNo == 1) {
      if (line != kHeader) return fail("not a system proxy backup");
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return failf("line {}: malformed", lineNo);
    const std::string_view name = line.substr(0, eq);
    const auto value = percentDecode(line.substr(eq + 1));
    if (!value) return failf("line {}: bad encoding", lineNo);
    if (name == "owner" && !sawOwner) {
      auto pid = parseInt<int>(*value);
      if (!pid) return failf("line {}: bad owner", lineNo);
      b.ownerPid = *pid;
      sawOwner = true;
    } else if (name == "wrote" && !sawWrote) {
      b.wrote = *value;
      sawWrote = true;
    } else if (name == "enable" && !b.hasEnable) {
      auto v = parseInt<std::uint32_t>(*value);
      if (!v) return failf("line {}: bad number", lineNo);
      b.prevEnable = *v;
      b.hasEnable = true;
    } else if (name == "server" && !b.hasServer) {
      b.prevServer = *value;
      b.hasServer = true;
    } else if (name == "override" && !b.hasOverride) {
      b.prevOverride = *value;
      b.hasOverride = true;
    } else {
      return failf("line {}: unexpected field \"{}\"", lineNo, name);
    }
  }
  if (!sawOwner || !sawWrote) return fail("missing fields");
  return b;
}

Result<StoredBackup> loadSysProxyBackup(Registry& registry) {
  StoredBackup out;
  auto key = registry.openKey(kClientKey, KeyAccess::Query);
  if (!key) {
    if (isNotFound(key.error())) return out;
    return failWrap("read system proxy backup", key.error());
  }
  auto text = (*key)->getString(kSysProxyBackupValue);
  if (!text) {
    if (isNotFound(text.error())) return out;
    // A value of another type is no record of ours: damaged, not a reason to fail.
    if (text.error().message().ends_with("unexpected registry value type")) {
      out.damage = text.error().message();
      return out;
    }
    return failWrap("read system proxy backup", text.error());
  }
  auto decoded = decodeSysProxyBackup(*text);
  if (decoded) {
    out.backup = std::move(*decoded);
  } else {
    out.damage = decoded.error().message();
  }
  return out;
}

Result<> saveSysProxyBackup(Registry& registry, const SysProxyBackup& backup) {
  auto key = registry.createKey(kClientKey, KeyAccess::Set);
  if (!key) return failWrap("save system proxy backup", key.error());
  if (auto r = (*key)->setString(kSysProxyBackupValue, encodeSysProxyBackup(backup)); !r) {
    return failWrap("save system proxy backup", r.error());
  }
  return {};
}

Result<> removeSysProxyBackup(Registry& registry) {
  auto key = registry.openKey(kClientKey, KeyAccess::Set);
  if (!key) {
    if (isNotFound(key.error())) return {};
    return failWrap("remove system proxy backup", key.error());
  }
  auto r = (*key)->deleteValue(kSysProxyBackupValue);
  if (!r && !isNotFound(r.error())) return failWrap("remove system proxy backup", r.error());
  return {};
}

std::optional<LoopbackServer> parseLoopbackServer(std::string_view server) {
  server = trimSpace(server);
  std::string_view host;
  std::string_view port;
  if (server.starts_with('[')) {
    const auto close = server.find(']');
    if (close == std::string_view::npos || close + 1 >= server.size() || server[close + 1] != ':') return std::nullopt;
    host = server.substr(1, close - 1);
    port = server.substr(close + 2);
  } else {
    const auto colon = server.rfind(':');
    if (colon == std::string_view::npos || server.find(':') != colon) return std::nullopt;
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  const auto number = parseInt<int>(port);
  if (!number || *number < 1 || *number > 65535) return std::nullopt;
  bool loopback = false;
  if (host == "::1") {
    loopback = true;
  } else if (host.starts_with("127.")) {
    // Four decimal octets, 127.0.0.0/8.
    int parts = 0;
    bool ok = true;
    for (std::string_view rest = host; ok && !rest.empty(); ++parts) {
      const auto dot = rest.find('.');
      const std::string_view octet = rest.substr(0, dot);
      const auto v = parseInt<int>(octet);
      ok = v && *v <= 255 && octet.size() <= 3;
      rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
      if (dot != std::string_view::npos && rest.empty()) ok = false;
    }
    loopback = ok && parts == 4;
  } else {
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    loopback = lower == "localhost";
  }
  if (!loopback) return std::nullopt;
  return LoopbackServer{std::string(host), *number};
}

std::string_view repairActionName(RepairAction action) {
  switch (action) {
    case RepairAction::Nothing: return "nothing";
    case RepairAction::LeftAlone: return "leftAlone";
    case RepairAction::Restored: return "restored";
    case RepairAction::TurnedOff: return "turnedOff";
  }
  return "nothing";
}

Result<RepairReport> repairSystemProxy(Registry& registry, const ListenerProbe& probe) {
  RepairReport report;
  auto stored = loadSysProxyBackup(registry);
  if (!stored) return std::unexpected(stored.error());
  report.hadBackup = stored->backup.has_value();
  report.damage = stored->damage;
  const bool haveRecord = stored->backup || stored->damage;
  auto probeDead = [&](std::string_view server) {
    auto parsed = parseLoopbackServer(server);
    return parsed && !probe(*parsed);
  };

  auto key = registry.openKey(kInternetSettingsKey, KeyAccess::QueryAndSet);
  if (!key) {
    if (!isNotFound(key.error())) return failWrap("open Internet Settings registry", key.error());
    // Nothing of ours is in force; a record whose writer is gone has nothing left to do.
    if (haveRecord && (!stored->backup || probeDead(stored->backup->wrote))) {
      if (auto r = removeSysProxyBackup(registry); !r) return std::unexpected(r.error());
    }
    return report;
  }
  RegistryKey& k = **key;
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> proxyOverride;
  if (auto v = k.getDword("ProxyEnable")) enable = *v;
  if (auto v = k.getString("ProxyServer")) server = std::move(*v);
  if (auto v = k.getString("ProxyOverride")) proxyOverride = std::move(*v);
  report.foundEnable = enable ? static_cast<std::int64_t>(*enable) : -1;
  report.foundServer = server.value_or("");

  if (!pointsAtUs(enable, server, proxyOverride, stored->backup)) {
    // The user (or another program) set something since: their choice stands, and a
    // record whose writer is gone would only bring back older settings later.
    if (haveRecord && (!stored->backup || probeDead(stored->backup->wrote))) {
      if (auto r = removeSysProxyBackup(registry); !r) return std::unexpected(r.error());
    }
    return report;
  }
  if (!probeDead(*server)) {
    report.action = RepairAction::LeftAlone;
    return report;
  }

  if (stored->backup) {
    auto restored = detail::restoreProxyValues(k, *stored->backup);
    refreshInternetSettings();
    if (!restored) return std::unexpected(restored.error());
    report.wrote = std::move(*restored);
    report.action = RepairAction::Restored;
  } else {
    auto r = k.setDword("ProxyEnable", 0);
    refreshInternetSettings();
    if (!r) return failWrap("set ProxyEnable", r.error());
    report.wrote = "ProxyEnable=0";
    report.action = RepairAction::TurnedOff;
  }
  // The settings are back; a record that cannot be removed now is dropped by the next
  // run, since the settings no longer point at us.
  if (haveRecord) (void)removeSysProxyBackup(registry);
  return report;
}

}  // namespace velmora::core::sys
