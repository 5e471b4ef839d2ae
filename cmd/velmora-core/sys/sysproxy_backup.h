// The user's own proxy settings, kept where a killed daemon cannot lose them: one value
// under the client's own key in the user's hive, written before the first change and
// removed only once the settings are back. Every process of the client (the daemon, the
// next daemon, the UI) reads the same record, so whoever outlives a crash can put the
// user's network back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::core::sys {

class Registry;
class RegistryKey;

inline constexpr std::string_view kClientKey = "Software\\Velmora";
inline constexpr std::string_view kSysProxyBackupValue = "SysProxyBackup";

struct SysProxyBackup {
  bool hasEnable = false;
  std::uint32_t prevEnable = 0;
  bool hasServer = false;
  std::string prevServer;
  bool hasOverride = false;
  std::string prevOverride;
  // The "ProxyServer" text the client wrote last, and the process that wrote it: this is
  // how a later run tells its own leftovers from a proxy of the user's.
  std::string wrote;
  int ownerPid = 0;

  bool operator==(const SysProxyBackup&) const = default;
};

// The record's text form: a header line, one "name=value" line per field with control
// bytes and '%' percent-encoded, and a checksum line, so any damage is detected.
std::string encodeSysProxyBackup(const SysProxyBackup& backup);
Result<SysProxyBackup> decodeSysProxyBackup(std::string_view text);

// What the hive holds for the backup value.
struct StoredBackup {
  std::optional<SysProxyBackup> backup;  // a valid record
  std::optional<std::string> damage;     // a record exists but cannot be used: why
};

Result<StoredBackup> loadSysProxyBackup(Registry& registry);
Result<> saveSysProxyBackup(Registry& registry, const SysProxyBackup& backup);
// A record that is already gone counts as removed.
Result<> removeSysProxyBackup(Registry& registry);

// Host and port of a "ProxyServer" text that names a loopback address ("127.0.0.1:7890",
// "[::1]:7890", "localhost:7890"); nullopt for anything else.
struct LoopbackServer {
  std::string host;
  int port = 0;
};
std::optional<LoopbackServer> parseLoopbackServer(std::string_view server);

// Whether anything accepts connections on that loopback server. Tests may replace it.
using ListenerProbe = std::function<bool(const LoopbackServer&)>;

enum class RepairAction {
  Nothing,    // the settings do not point at a local port of ours
  LeftAlone,  // they do, and something listens there (a live daemon of the user's)
  Restored,   // the user's own values were put back from the backup
  TurnedOff,  // no usable backup: the proxy was switched off
};

struct RepairReport {
  RepairAction action = RepairAction::Nothing;
  // The values found: "ProxyEnable" (-1 when absent) and "ProxyServer".
  std::int64_t foundEnable = -1;
  std::string foundServer;
  // What was written back ("ProxyEnable=1 ProxyServer=... ProxyOverride=(deleted)").
  std::string wrote;
  bool hadBackup = false;
  std::optional<std::string> damage;  // the backup record was unusable: why
};

std::string_view repairActionName(RepairAction action);

// Puts the user's settings back when they still point at a local port of ours that nobody
// listens on: from the backup when there is one (which is then removed), else by turning
// the proxy off. A backup whose settings were changed since (by the user) is dropped
// without touching them; a live listener is left alone. An error means a write failed;
// the backup then stays for the next attempt.
Result<RepairReport> repairSystemProxy(Registry& registry, const ListenerProbe& probe);

// The probe of the real system: a connection attempt with a short time limit.
bool loopbackListenerPresent(const LoopbackServer& server);

namespace detail {
// Writes the backup's values into the open Internet Settings key (absent ones deleted);
// returns what was written, or every write that failed.
Result<std::string> restoreProxyValues(RegistryKey& key, const SysProxyBackup& backup);
}  // namespace detail

}  // namespace velmora::core::sys
