// Process-level facilities of the daemon with one implementation per platform.
#pragma once

#include <chrono>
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

// Raises the soft limit on open descriptors to the hard limit (Linux); returns the soft
// limit now in force, or 0 where the system has no such per-process limit.
std::uint64_t raiseDescriptorLimit();

// Fills `out` from the operating system's cryptographic random source.
bool systemRandom(void* out, std::size_t size);

// Starts a background watcher that runs onExit once process `pid` has ended, or at once
// when it cannot be watched (gone, bad id, no access). Returns immediately.
void watchParentProcess(int pid, std::function<void()> onExit);

// What makes a shared directory's entry this user's own: "-<uid>" on POSIX systems, empty
// on Windows (whose temporary directory is per user already).
std::string userSuffix();

// Checks an existing home directory before the daemon uses it: refused when it (or the
// link that names it) belongs to another user; tightened to owner-only when it is ours
// but open to others. A directory that does not exist is left to the operations in it.
bool secureHomeDir(const std::filesystem::path& dir, std::string* error = nullptr);

// Makes a directory and its missing parents with owner-only permissions.
bool makeOwnerOnlyDirs(const std::filesystem::path& dir, std::string* error = nullptr);

// Writes a file atomically (temporary file in the same directory, then rename) with
// owner-only permissions, replacing what was there.
bool writeFileAtomic(const std::filesystem::path& file, std::string_view bytes, std::string* error = nullptr);

// Whether a file name is one of writeFileAtomic's temporary files (".<name>.tmp-<suffix>").
bool isOurTempFileName(std::string_view name);
// Removes our temporary files in `dir` older than `minAge`: what a process killed in the
// middle of a write leaves behind. Younger ones may belong to a write in progress.
void removeStaleTempFiles(const std::filesystem::path& dir, std::chrono::seconds minAge);
// Makes standard output and error carry bytes as written: the banner's line ends with a
// bare line feed on every platform (Windows would otherwise write CR LF).
void useBinaryStandardStreams();

// Announces changed Internet proxy settings to the system (wininet on Windows).
void refreshInternetSettings();

}  // namespace velmora::core::sys
