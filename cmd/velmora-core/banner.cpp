/*
 * Builds the daemon's ready line and version line; platform, arch and version come from the
 * settings, the rest from the caller.
 */
#include "cmd/velmora-core/banner.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmora/settings.h"

namespace velmora::core {

std::string readyBannerLine(const ReadyBanner& banner) {
  nlohmann::ordered_json j;
  j["ready"] = true;
  j["port"] = banner.port;
  j["token"] = banner.token;
  j["pid"] = banner.pid;
  j["platform"] = settings::kPlatform;
  j["arch"] = settings::kArch;
  j["version"] = settings::kVersion;
  j["isAdmin"] = banner.isAdmin;
  j["autostartEnabled"] = banner.autostartEnabled;
  // Invalid UTF-8 in the token is replaced here, where a strict dump would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string versionLine() {
  return fmt::format("velmora-core {} ({}/{})\n", settings::kVersion, settings::kPlatform, settings::kArch);
}

}  // namespace velmora::core
