#include <cstdlib>

#include "cmd/velmora-core/sys/platform.h"
#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/registry_detail.h"

namespace velmora::core::sys {

bool isNotFound(const Error& e) { return detail::endsWithMessage(e.message(), detail::kNotFoundText); }

std::shared_ptr<Registry> currentUserRegistry() {
  if (const char* dir = std::getenv("VELMORA_REGISTRY_DIR"); dir && *dir) return fileRegistry(dir);
  if (auto base = roamingConfigDir()) return fileRegistry(*base / "Velmora" / "registry");
  // Without any per-user directory there is nowhere private to keep the hive; a store under
  // a relative path would land wherever the daemon was started, so every key reports the
  // missing home instead.
  return fileRegistry(std::filesystem::path{});
}

}  // namespace velmora::core::sys
