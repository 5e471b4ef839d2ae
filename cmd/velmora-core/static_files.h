// The /ui/ route: files below one directory, never anything outside it.
#pragma once

#include <filesystem>
#include <string_view>

#include "cmd/velmora-core/http_types.h"

namespace velmora::core {

// `relative` is the request path with "/ui/" taken off, still percent-encoded.
Response serveStaticFile(const std::filesystem::path& root, std::string_view relative);

std::string_view contentTypeFor(const std::filesystem::path& file);

}  // namespace velmora::core
