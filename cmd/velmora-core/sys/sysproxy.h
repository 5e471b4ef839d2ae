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

// Written to "ProxyOverride": local names, loopback, the private IPv4 ranges, *.local and
// plain host names bypass the local proxy.
inline constexpr std::string_view kProxyBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;*.local;<local>";

class SysProxyController {
 public:
  virtual ~SysProxyController() = default;
  virtual Result<> Disable() = 0;
  virtual Result<> Enable(std::string_view host, int port) = 0;
};

// The registry-backed controller; announces each change through the platform's
// Internet-settings refresh (a no-op where there is none).
std::unique_ptr<SysProxyController> newWindowsSysProxy(std::shared_ptr<Registry> registry);

}  // namespace velmora::core::sys
