// The service origin the programs talk to and the addresses derived from it.
#pragma once

#include <string>

namespace velmora::settings {

// VELMORA_SERVICE_ORIGIN when it is set (a developer's or a deployment's own service, such
// as the local demo), else the build setting; never ends with a slash.
std::string serviceOrigin();

// Where the engine downloads the geo databases it lacks: under the origin in use, so a
// client pointed at another service never reaches for the built-in one.
std::string geodataBase();

}  // namespace velmora::settings
