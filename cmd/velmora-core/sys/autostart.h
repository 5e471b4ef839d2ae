// Start-with-the-desktop registration of the shell program in the user's Run key.
#pragma once

#include <string_view>

#include "common/error.h"

namespace velmora::core::sys {

class Registry;

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kAutostartValueName = "Velmora";

Result<> setAutoStart(Registry& registry, bool enable, std::string_view exePath);
bool getAutoStart(Registry& registry);

}  // namespace velmora::core::sys
