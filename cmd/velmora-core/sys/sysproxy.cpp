#include "cmd/velmora-core/sys/sysproxy.h"

#include <mutex>

#include <fmt/format.h>

#include "cmd/velmora-core/sys/platform.h"
#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/sysproxy_backup.h"
#include "cmd/velmora-core/sys/text.h"

namespace velmora::core::sys {
namespace {

// What the user had before the first change; only values that could be read are restored,
// the others are removed again so the hive ends up exactly as found.
struct WinProxyBackup {
  bool captured = false;
  SysProxyBackup values;
};

class WindowsSysProxy final : public SysProxyController {
 public:
  WindowsSysProxy(std::shared_ptr<Registry> registry, int pid) : registry_(std::move(registry)), pid_(pid) {}

  Result<> Enable(std::string_view host, int port) override {
    std::lock_guard lock(mu_);
    auto key = registry_->createKey(kInternetSettingsKey, KeyAccess::QueryAndSet);
    if (!key) return failWrap("open Internet Settings registry", key.error());
    RegistryKey& k = **key;

    SysProxyBackup next = backup_.captured ? backup_.values : capture(k);
    next.wrote = fmt::format("{}:{}", host, port);
    next.ownerPid = pid_;
    // The record is on disk before the first value changes, so a kill at any later point
    // leaves what is needed to put the user's settings back.
    if (auto r = saveSysProxyBackup(*registry_, next); !r) return r;
    backup_ = WinProxyBackup{true, std::move(next)};

    if (auto r = k.setDword("ProxyEnable", 1); !r) return failWrap("set ProxyEnable", r.error());
    if (auto r = k.setString("ProxyServer", backup_.values.wrote); !r) return failWrap("set ProxyServer", r.error());
    if (auto r = k.setString("ProxyOverride", kProxyBypassList); !r) return failWrap("set ProxyOverride", r.error());
    refreshWinInetProxy();
    return {};
  }

  Result<> Disable() override {
    std::lock_guard lock(mu_);
    auto key = registry_->openKey(kInternetSettingsKey, KeyAccess::Set);
    if (!key) return failWrap("open Internet Settings registry", key.error());
    RegistryKey& k = **key;

    if (!backup_.captured) {
      auto r = k.setDword("ProxyEnable", 0);
      refreshWinInetProxy();
      if (!r) return failWrap("set ProxyEnable", r.error());
      return {};
    }
    auto restored = detail::restoreProxyValues(k, backup_.values);
    refreshWinInetProxy();
    // A partial restore keeps the backup, here and on disk, for a retry or the next run.
    if (!restored) return std::unexpected(restored.error());
    backup_ = WinProxyBackup{};
    // The settings are back; a record left behind here no longer matches them and the
    // next run drops it.
    (void)removeSysProxyBackup(*registry_);
    return {};
  }

 private:
  static void refreshWinInetProxy() { refreshInternetSettings(); }

  // The settings to put back later: a record left by an earlier run of ours (killed, or
  // still running beside us) holds the user's own values, which the hive may no longer
  // show; without one, what the hive holds now.
  SysProxyBackup capture(RegistryKey& k) {
    if (auto stored = loadSysProxyBackup(*registry_); stored && stored->backup) return stored->backup.value();
    SysProxyBackup b;
    if (auto v = k.getDword("ProxyEnable")) {
      b.hasEnable = true;
      b.prevEnable = *v;
    }
    if (auto v = k.getString("ProxyServer")) {
      b.hasServer = true;
      b.prevServer = std::move(*v);
    }
    if (auto v = k.getString("ProxyOverride")) {
      b.hasOverride = true;
      b.prevOverride = std::move(*v);
    }
    // Our own settings from a run whose record is gone (a loopback server with the bypass
    // list only this client writes) are not brought back as enabled.
    if (b.hasEnable && b.prevEnable == 1 && b.hasServer && parseLoopbackServer(b.prevServer) && b.hasOverride &&
        b.prevOverride == kProxyBypassList) {
      b.prevEnable = 0;
    }
    return b;
  }

  std::mutex mu_;
  std::shared_ptr<Registry> registry_;
  int pid_;
  WinProxyBackup backup_;
};

}  // namespace

std::unique_ptr<SysProxyController> newWindowsSysProxy(std::shared_ptr<Registry> registry) {
  return std::make_unique<WindowsSysProxy>(std::move(registry), currentProcessId());
}

}  // namespace velmora::core::sys
