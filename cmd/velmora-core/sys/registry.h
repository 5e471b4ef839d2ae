// The current user's registry hive. On Windows this is HKEY_CURRENT_USER itself; on
// other systems a per-user, owner-only, file-backed store with the same keys, values and
// value types, so the logic that saves and restores settings runs exactly as on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::core::sys {

// An open key. Key paths use backslashes ("Software\Microsoft\..."); value names and
// string data are UTF-8.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  virtual Result<std::uint32_t> getDword(std::string_view name) = 0;
  virtual Result<std::string> getString(std::string_view name) = 0;
  virtual Result<> setDword(std::string_view name, std::uint32_t value) = 0;
  virtual Result<> setString(std::string_view name, std::string_view value) = 0;
  // A value that does not exist is an error whose isNotFound() is true.
  virtual Result<> deleteValue(std::string_view name) = 0;
};

// True for the error deleteValue/getDword/getString return for a missing value.
bool isNotFound(const Error& e);

enum class KeyAccess { Query, Set, QueryAndSet };

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key (and missing parents) or opens it, with the given rights.
  virtual Result<std::unique_ptr<RegistryKey>> createKey(std::string_view path, KeyAccess access) = 0;
  // Opens an existing key; a missing key is an error.
  virtual Result<std::unique_ptr<RegistryKey>> openKey(std::string_view path, KeyAccess access) = 0;
};

// The platform's current-user hive. On Linux: the file store in
// <user config dir>/Velmora/registry, or in $VELMORA_REGISTRY_DIR when that is set.
std::shared_ptr<Registry> currentUserRegistry();

// The file-backed store rooted at a directory (created 0700; files 0600, replaced
// atomically). Available on every platform so tests can use a temporary directory.
std::shared_ptr<Registry> fileRegistry(std::filesystem::path dir);

}  // namespace velmora::core::sys
