/*
 * Cuts a path after its last slash or backslash; without either, the whole text returns.
 */
#include "engine/component/process/process.h"

namespace velmora::engine::process {

std::string baseName(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace velmora::engine::process
