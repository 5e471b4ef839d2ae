// Points the current user's Internet settings at a local proxy port and puts the user's
// own settings back afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::core::sys {

class Registry;

inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class sysProxyController {
 public:
  virtual ~sysProxyController() = default;
  virtual Result<> Disable() = 0;
  virtual Result<> Enable(std::string_view host, int port) = 0;
};

// The registry-backed controller; announces each change through the platform's
// Internet-settings refresh (a no-op where there is none).
std::unique_ptr<sysProxyController> newWindowsSysProxy(std::shared_ptr<Registry> registry);

}  // namespace velmora::core::sys
