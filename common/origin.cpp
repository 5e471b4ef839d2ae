/*
 * Works out the service origin and the geodata address, with an environment variable taking
 * precedence over built-in constants. The variable is read again on each call.
 */
#include "common/origin.h"

#include <cstdlib>

#include "velmora/settings.h"

namespace velmora::settings {

namespace {

// A value of only slashes and spaces trims to empty, which both callers treat as unset.
std::string fromEnvironment() {
  const char* value = std::getenv("VELMORA_SERVICE_ORIGIN");
  std::string origin = value ? value : "";
  while (!origin.empty() && (origin.back() == '/' || origin.back() == ' ')) origin.pop_back();
  while (!origin.empty() && origin.front() == ' ') origin.erase(origin.begin());
  return origin;
}

}  // namespace

std::string serviceOrigin() {
  std::string origin = fromEnvironment();
  if (origin.empty()) origin = kServiceOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string geodataBase() {
  const std::string origin = fromEnvironment();
  if (!origin.empty()) return origin + "/geodata";
  return std::string(kGeodataBase);
}

}  // namespace velmora::settings
