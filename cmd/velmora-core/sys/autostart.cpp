#include "cmd/velmora-core/sys/autostart.h"

#include <string>

#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/text.h"

namespace velmora::core::sys {

Result<> setAutoStart(Registry& registry, bool enable, std::string_view exePath) {
  auto key = registry.createKey(kRunKey, KeyAccess::Set);
  if (!key) return failWrap("open Windows Run key", key.error());

  if (!enable) {
    auto r = (*key)->deleteValue(kAutostartValueName);
    if (!r && !isNotFound(r.error())) return r;
    return {};
  }

  std::string_view path = trimSpace(exePath);
  // The caller may hand over a path that is already quoted; the value carries exactly one
  // pair so the Run entry survives spaces in the path.
  const auto first = path.find_first_not_of('"');
  path =
      first == std::string_view::npos ? std::string_view{} : path.substr(first, path.find_last_not_of('"') - first + 1);
  // A path of nothing but quotes would register an entry that starts nothing yet reads as
  // enabled.
  if (trimSpace(path).empty()) return fail("exePath is empty");

  std::string value;
  value.reserve(path.size() + 2);
  value.append(1, '"').append(path).append(1, '"');
  return (*key)->setString(kAutostartValueName, value);
}

bool getAutoStart(Registry& registry) {
  auto key = registry.openKey(kRunKey, KeyAccess::Query);
  if (!key) return false;
  auto value = (*key)->getString(kAutostartValueName);
  return value && !trimSpace(*value).empty();
}

}  // namespace velmora::core::sys
