// A registry that forwards to a real one but fails chosen operations, to show what callers
// do when the hive refuses a write.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "cmd/velmora-core/sys/registry.h"

namespace velmora::core::sys::testing {

// Shared by the test, the FailingRegistry and the keys it hands out, and looked up on each call. A
// test can therefore change it midway and affect keys that are already open. Names are matched
// exactly, including letter case, although the file registry ignores case.
struct Failures {
  // Makes both createKey and openKey fail, before the inner registry is touched.
  bool openKeys = false;
  std::set<std::string> setValues;     // setDword/setString of these names fail
  std::set<std::string> deleteValues;  // deleteValue of these names fails
};

// The same text the file registry gives when a key lacks the needed access right; tests compare
// whole messages against it.
inline constexpr std::string_view kInjectedError = "Access is denied.";

// Operations that are not chosen to fail reach the inner registry, so a test can inspect through
// that one what a half-failed sequence left behind.
class FailingRegistry final : public Registry {
 public:
  FailingRegistry(std::shared_ptr<Registry> inner, std::shared_ptr<Failures> failures)
      : inner_(std::move(inner)), failures_(std::move(failures)) {}

  Result<std::unique_ptr<RegistryKey>> createKey(std::string_view path, KeyAccess access) override {
    if (failures_->openKeys) return fail(std::string(kInjectedError));
    return wrapKey(inner_->createKey(path, access));
  }
  Result<std::unique_ptr<RegistryKey>> openKey(std::string_view path, KeyAccess access) override {
    if (failures_->openKeys) return fail(std::string(kInjectedError));
    return wrapKey(inner_->openKey(path, access));
  }

 private:
  class Key final : public RegistryKey {
   public:
    Key(std::unique_ptr<RegistryKey> inner, std::shared_ptr<Failures> failures)
        : inner_(std::move(inner)), failures_(std::move(failures)) {}
    // Reads have no injected failure, so a caller can still look at the old values before a write
    // is refused.
    Result<std::uint32_t> getDword(std::string_view name) override { return inner_->getDword(name); }
    Result<std::string> getString(std::string_view name) override { return inner_->getString(name); }
    Result<> setDword(std::string_view name, std::uint32_t value) override {
      if (failures_->setValues.contains(std::string(name))) return fail(std::string(kInjectedError));
      return inner_->setDword(name, value);
    }
    Result<> setString(std::string_view name, std::string_view value) override {
      if (failures_->setValues.contains(std::string(name))) return fail(std::string(kInjectedError));
      return inner_->setString(name, value);
    }
    Result<> deleteValue(std::string_view name) override {
      if (failures_->deleteValues.contains(std::string(name))) return fail(std::string(kInjectedError));
      return inner_->deleteValue(name);
    }

   private:
    std::unique_ptr<RegistryKey> inner_;
    std::shared_ptr<Failures> failures_;
  };

  Result<std::unique_ptr<RegistryKey>> wrapKey(Result<std::unique_ptr<RegistryKey>> key) {
    // The inner error is passed on untouched, so a missing key still satisfies isNotFound.
    if (!key) return key;
    return std::unique_ptr<RegistryKey>(std::make_unique<Key>(std::move(*key), failures_));
  }

  std::shared_ptr<Registry> inner_;
  std::shared_ptr<Failures> failures_;
};

}  // namespace velmora::core::sys::testing
