// Process-level facilities of the daemon with one implementation per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core::sys {

int currentProcessId();

// Windows: the process token is elevated. Linux: effective uid 0 or CAP_NET_ADMIN.
bool isElevated();

// The user's roaming configuration directory (%AppData%; $XDG_CONFIG_HOME or
// ~/.config), or nullopt when it cannot be determined.
std::optional<std::filesystem::path> roamingConfigDir();

// Fills `out` from the operating system's cryptographic random source.
bool systemRandom(void* out, std::size_t size);

// Starts a background watcher that runs onExit once process `pid` has ended, or at once
// when it cannot be watched (gone, bad id, no access). Returns immediately.
void watchParentProcess(int pid, std::function<void()> onExit);

// Makes a directory and its missing parents with owner-only permissions.
bool makeOwnerOnlyDirs(const std::filesystem::path& dir, std::string* error = nullptr);

// Writes a file atomically (temporary file in the same directory, then rename) with
// owner-only permissions, replacing what was there.
bool writeFileAtomic(const std::filesystem::path& file, std::string_view bytes, std::string* error = nullptr);

// Makes standard output and error carry bytes as written: the banner's line ends with a
// bare line feed on every platform (Windows would otherwise write CR LF).
void useBinaryStandardStreams();

// Announces changed Internet proxy settings to the system (wininet on Windows).
void refreshInternetSettings();

}  // namespace velmora::core::sys
