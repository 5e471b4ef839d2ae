/*
 * Picks the home directory, resolves paths against it and decides which paths a configuration may
 * use. The directory is a mutex-guarded value, set by SetHomeDir or worked out from the
 * environment on first use. A path check resolves its input against that directory, normalises
 * both sides as text, then compares them with the home directory and the SAFE_PATHS entries.
 */
#include "engine/config/home.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace velmora::engine::config {

namespace fs = std::filesystem;

namespace {

std::mutex& homeMutex() {
  static std::mutex mu;
  return mu;
}

// Hold homeMutex for as long as the returned reference is used.
std::optional<fs::path>& homeValue() {
  static std::optional<fs::path> value;
  return value;
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Absolute, with "." and ".." collapsed, without touching the file system (the
// directory need not exist yet, and links are the user's business).
fs::path normalise(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) absolute = path;
  auto out = absolute.lexically_normal();
  // "/a/b/" and "/a/b" must compare as the same directory.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// Compares whole components, so with dir "/a/b" the path "/a/bc" gives "../bc" and is outside,
// while "/a/b" itself gives "." and counts as inside. Both arguments must be normalised first. An
// empty result means no relative form exists, such as different roots.
bool isInside(const fs::path& dir, const fs::path& path) {
  auto rel = path.lexically_relative(dir);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != "..";
}

}  // namespace

fs::path DefaultHomeDir() {
  std::string home = getEnv(
#ifdef _WIN32
      "USERPROFILE"
#else
      "HOME"
#endif
  );
  std::error_code ec;
  fs::path base = home.empty() ? fs::current_path(ec) : fs::path(home);
  fs::path dir = base / ".config" / "nimbra";
  // XDG_CONFIG_HOME counts only when this directory is missing or cannot be examined; an existing
  // one wins.
  if (!fs::exists(dir, ec)) {
    std::string xdg = getEnv("XDG_CONFIG_HOME");
    if (!xdg.empty()) return fs::path(xdg) / "nimbra";
  }
  return dir;
}

fs::path HomeDir() {
  std::lock_guard lock(homeMutex());
  // The default is computed once and kept, so later environment changes have no effect.
  if (!homeValue()) homeValue() = DefaultHomeDir();
  return *homeValue();
}

void SetHomeDir(fs::path dir) {
  std::lock_guard lock(homeMutex());
  homeValue() = std::move(dir);
}

fs::path MainConfigPath() { return HomeDir() / std::string(kMainConfigFileName); }

fs::path ResolvePath(const fs::path& path) {
  if (path.is_absolute()) return path;
  return HomeDir() / path;
}

std::vector<fs::path> SafePaths() {
  std::vector<fs::path> out;
#ifdef _WIN32
  constexpr char kSeparator = ';';
#else
  constexpr char kSeparator = ':';
#endif
  std::string list = getEnv("SAFE_PATHS");
  std::size_t start = 0;
  // Blank items are dropped and the rest trimmed: with ':' as separator, "/a: :/b " yields "/a"
  // and "/b".
  while (start <= list.size()) {
    auto end = list.find(kSeparator, start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    auto first = item.find_first_not_of(" \t");
    if (first != std::string::npos) {
      auto last = item.find_last_not_of(" \t");
      out.emplace_back(item.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return out;
}

std::optional<bool> ParseBoolText(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") return false;
  return std::nullopt;
}

bool EnvTrue(const char* name) { return ParseBoolText(getEnv(name)).value_or(false); }

bool IsSafePath(const fs::path& path) {
  if (EnvTrue("SKIP_SAFE_PATH_CHECK")) return true;
  // Resolve before normalising, or a relative path would be taken from the current directory.
  auto target = normalise(ResolvePath(path));
  if (isInside(normalise(HomeDir()), target)) return true;
  for (const auto& safe : SafePaths())
    if (isInside(normalise(safe), target)) return true;
  return false;
}

std::string AllowedPathsText() {
  std::string out = "[" + HomeDir().string();
  for (const auto& p : SafePaths()) out += " " + p.string();
  return out + "]";
}

}  // namespace velmora::engine::config
