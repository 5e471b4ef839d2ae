#include "cmd/velmora-core/sys/sysproxy.h"

#include <mutex>

#include <fmt/format.h>

#include "cmd/velmora-core/sys/platform.h"
#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/text.h"

namespace velmora::core::sys {
namespace {

// What the user had before the first change; only values that could be read are restored,
// the others are removed again so the hive ends up exactly as found.
struct winProxyBackup {
  bool captured = false;
  bool hasEnable = false;
  std::uint32_t prevEnable = 0;
  bool hasServer = false;
  std::string prevServer;
  bool hasOverride = false;
  std::string prevOverride;
};

// A setting left behind by a killed earlier run points at this client's own default port
// range; restoring it as enabled would send the user's traffic to a dead port.
constexpr std::string_view kOwnLeftoverPrefix = "127.0.0.1:1789";

class WindowsSysProxy final : public SysProxyController {
 public:
  explicit WindowsSysProxy(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

  Result<> Enable(std::string_view host, int port) override {
    std::lock_guard lock(mu_);
    auto key = registry_->createKey(kInternetSettingsKey, KeyAccess::QueryAndSet);
    if (!key) return failWrap("open Internet Settings registry", key.error());
    RegistryKey& k = **key;

    if (!backup_.captured) {
      winProxyBackup b;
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
      if (b.hasEnable && b.prevEnable == 1 && b.hasServer &&
          trimSpace(b.prevServer).starts_with(kOwnLeftoverPrefix)) {
        b.prevEnable = 0;
      }
      b.captured = true;
      backup_ = std::move(b);
    }

    if (auto r = k.setDword("ProxyEnable", 1); !r) return failWrap("set ProxyEnable", r.error());
    if (auto r = k.setString("ProxyServer", fmt::format("{}:{}", host, port)); !r) {
      return failWrap("set ProxyServer", r.error());
    }
    if (auto r = k.setString("ProxyOverride", kProxyBypassList); !r) return failWrap("set ProxyOverride", r.error());
    refreshWinInetProxy();
    return {};
  }

  Result<> Disable() override {
    std::lock_guard lock(mu_);
    auto key = registry_->openKey(kInternetSettingsKey, KeyAccess::Set);
    if (!key) return failWrap("open Internet Settings registry", key.error());
    RegistryKey& k = **key;

    // Each value is put back on its own: one failed write must not keep the others from
    // being restored, and there is nobody to report a partial restore to on exit.
    if (backup_.captured) {
      (void)k.setDword("ProxyEnable", backup_.hasEnable ? backup_.prevEnable : 0);
      if (backup_.hasServer) {
        (void)k.setString("ProxyServer", backup_.prevServer);
      } else {
        (void)k.deleteValue("ProxyServer");
      }
      if (backup_.hasOverride) {
        (void)k.setString("ProxyOverride", backup_.prevOverride);
      } else {
        (void)k.deleteValue("ProxyOverride");
      }
      backup_ = winProxyBackup{};
    } else {
      (void)k.setDword("ProxyEnable", 0);
    }
    refreshWinInetProxy();
    return {};
  }

 private:
  static void refreshWinInetProxy() { refreshInternetSettings(); }

  std::mutex mu_;
  std::shared_ptr<Registry> registry_;
  winProxyBackup backup_;
};

}  // namespace

std::unique_ptr<SysProxyController> newWindowsSysProxy(std::shared_ptr<Registry> registry) {
  return std::make_unique<WindowsSysProxy>(std::move(registry));
}

}  // namespace velmora::core::sys
