// The engine's configuration home directory: where relative paths of the document point
// and which directories a path from the document may name.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace velmora::engine::config {

inline constexpr std::string_view kMainConfigFileName = "config.yaml";

// The process-wide home directory. Until set: the user's home (the working directory
// when it is unknown) joined with ".config/nimbra", or $XDG_CONFIG_HOME/nimbra when the
// former does not exist.
std::filesystem::path HomeDir();
void SetHomeDir(std::filesystem::path dir);
std::filesystem::path DefaultHomeDir();
// HomeDir()/config.yaml.
std::filesystem::path MainConfigPath();

// A relative path joined to the home directory; an absolute one as it is.
std::filesystem::path ResolvePath(const std::filesystem::path& path);

// Directories besides the home that paths may name: SAFE_PATHS, a list in the platform's
// path-list form (':' or ';'), blank entries dropped.
std::vector<std::filesystem::path> SafePaths();

// Whether `path` (resolved as above, ".." collapsed) lies inside the home directory or a
// safe path. SKIP_SAFE_PATH_CHECK holding a true boolean turns the check off.
bool IsSafePath(const std::filesystem::path& path);
// "[<home> <safe path>...]" for error texts.
std::string AllowedPathsText();

// "1", "t", "true" and their capitalised forms are true, "0", "f", "false" are false;
// anything else is neither.
std::optional<bool> ParseBoolText(std::string_view text);
// The environment variable as a boolean; false when unset or unreadable.
bool EnvTrue(const char* name);

}  // namespace velmora::engine::config
