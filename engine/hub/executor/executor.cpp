/*
 * Puts a parsed configuration into effect on the running engine and takes it down again at
 * shutdown. ApplyConfig suspends the tunnel, replaces proxies, rules, DNS and listeners, waits for
 * the providers to load, restores stored group choices and only then sets the tunnel running. Port
 * listeners and the TUN adapter are compared with what is already open, so an unchanged one keeps
 * running. The TUN adapter, each port slot, the profile state and the current configuration have
 * separate mutexes, which lets getters and StoreSelected work while a configuration is being
 * applied.
 */
#include "engine/hub/executor/executor.h"

#include <algorithm>

#include "common/log.h"
#include "engine/adapter/outboundgroup/group_base.h"
#include "engine/adapter/proxy.h"
#include "engine/component/cachefile/cachefile.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/sniffer/sniffer.h"
#include "engine/config/home.h"
#include "engine/constant/certificates.h"
#include "engine/dns/install.h"
#include "engine/adapter/provider/task_group.h"
#include "engine/rules/common/rule_set.h"
#include "engine/rules/provider/rule_provider.h"
#include "engine/rules/rule_list.h"

namespace velmora::engine::executor {
namespace {

// Settings compare equal whatever the order of their lists.
std::string tunKey(config::Tun t) {
  // Takes the list by value, so sorting leaves the settings untouched. Both {"b", "a"} and {"a",
  // "b"} become "a,b,".
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    std::string out;
    for (const auto& s : v) out += s + ",";
    return out;
  };
  auto prefixes = [&](const std::vector<inbound::Prefix>& v) {
    std::vector<std::string> texts;
    for (const auto& p : v) texts.push_back(p.base.to_string() + "/" + std::to_string(p.bits));
    return sorted(texts);
  };
  const config::RawTun& r = t.Raw;
  // ReCreateTun restarts the adapter only when this text changes. A setting left out of it can
  // change without a restart, so a new one that needs a fresh adapter has to be added here, with
  // its own placeholder.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", t.Enable, t.Device,
                     static_cast<int>(t.Stack), sorted(t.DNSHijack), t.AutoRoute, t.AutoDetectInterface, t.MTU,
                     prefixes(t.Inet4Address), prefixes(t.Inet6Address), t.StrictRoute, prefixes(t.RouteAddress),
                     prefixes(t.RouteExcludeAddress), t.UDPTimeout, r.DNSMode, sorted(r.RouteAddressSet),
                     sorted(r.RouteExcludeAddressSet), r.FileDescriptor, r.ICMPTimeout, sorted(r.Inet4RouteAddress),
                     sorted(r.Inet6RouteAddress), sorted(r.Inet4RouteExcludeAddress),
                     sorted(r.Inet6RouteExcludeAddress), t.GSOMaxSize);
}

}  // namespace

std::string genAddr(std::string_view bindAddress, int port, bool allowLan) {
  if (!allowLan) return fmt::format("127.0.0.1:{}", port);
  if (bindAddress == "*") return fmt::format(":{}", port);
  return joinHostPort(bindAddress, static_cast<std::uint16_t>(port));
}

Executor::Executor(tunnel::Tunnel& tunnel, asio::any_io_executor executor)
    : tunnel_(tunnel), executor_(std::move(executor)) {
  // DNS servers that name a proxy or "RULES" reach it through this tunnel.
  dns::SetTunnel(&tunnel_);
}

Executor::~Executor() {
  // The DNS side was given a plain pointer to the tunnel, so it is withdrawn before anything else
  // is taken down.
  dns::ClearTunnel(&tunnel_);
  {
    std::lock_guard lock(tunMu_);
    if (tun_) tun_->Close();
    tun_.reset();
  }
  for (PortListener* slot : {&mixed_, &http_, &socks_}) {
    std::lock_guard lock(slot->mu);
    if (slot->tcp) slot->tcp->Close();
    if (slot->udp) slot->udp->Close();
  }
}

asio::awaitable<void> Executor::ApplyConfig(std::shared_ptr<config::Config> cfg, bool force) {
  std::unique_lock lock(applyMu_);
  const config::General& general = cfg->General;
  log::setLevel(general.LogLevel);
  tunnel_.SetStatus(TunnelStatus::Suspend);

  // The extra certificates are process-wide. Clearing them first drops those that only the
  // previous configuration listed; one that can't be added is logged and the rest still go in.
  resetExtraCertificates();
  for (const auto& pem : cfg->TLS.CustomTrustCert) {
    if (auto added = addExtraCertificate(pem); !added) {
      log::warning(fmt::format("{}\nadd error: {}", pem, added.error().message()));
    }
  }

  if (cfg->Users.empty()) {
    inbound::DefaultAuthStore().Set(nullptr);
  } else {
    std::unordered_map<std::string, std::string> users;
    // emplace keeps the first entry, so when a user name is listed twice the first password
    // counts.
    for (const auto& user : cfg->Users) users.emplace(user.Username, user.Password);
    inbound::DefaultAuthStore().Set(std::make_shared<inbound::MemoryAuthenticator>(std::move(users)));
    log::info("Authentication of local server updated");
  }

  tunnel_.UpdateProxies(cfg->Proxies);
  rules::SetRuleProviders(std::make_shared<const rules::RuleProviderMap>(cfg->RuleProviders));
  std::shared_ptr<const rules::RuleList> ruleIndex = cfg->RuleIndex;
  // A configuration that brings no ready rule index gets one built from its plain rule list.
  if (!ruleIndex) ruleIndex = std::make_shared<rules::RuleList>(cfg->Rules);
  tunnel_.UpdateRules(std::move(ruleIndex), cfg->SubRules ? *cfg->SubRules : rules::SubRuleMap{});
  // A parse error doesn't stop the apply: the current sniffer is set to null and the remaining
  // settings follow. A successful parse can also yield null, which is the "closed" case in the
  // log.
  if (auto sniff = sniffer::Dispatcher::Parse(cfg->Sniffer); !sniff) {
    log::warning(fmt::format("initial sniffer failed, err:{}", sniff.error().message()));
    sniffer::SetCurrent(nullptr);
  } else {
    sniffer::SetCurrent(*sniff);
    log::info(*sniff ? "Sniffer is loaded and working" : "Sniffer is closed");
  }
  tunnel_.UpdateHosts(cfg->HostsFunction());

  tunnel_.SetMode(general.Mode);
  tunnel_.SetFindProcessMode(general.FindProcessMode);
  dialer::SetTcpConcurrent(general.TCPConcurrent);
  if (general.TCPConcurrent) log::info("Use tcp concurrent");
  adapter::SetUnifiedDelay(general.UnifiedDelay);
  dialer::SetDefaultInterface(general.Interface);
  dialer::SetDefaultRoutingMark(static_cast<std::uint32_t>(general.RoutingMark));
  if (general.RoutingMark > 0) log::info(fmt::format("Use routing mark: {:#x}", general.RoutingMark));
  config::SetGlobalUserAgent(general.GlobalUA);

  // DNS: resolvers into the process-wide slots, the enhancer taking over the previous
  // mappings, the DNS listener; or all of it removed.
  if (cfg->DNS.Enable) {
    dns_ = dns::Install(*cfg, dns_);
  } else {
    dns::Uninstall();
    dns_.reset();
  }
  // Both are set to null when DNS is off, so the tunnel doesn't hold on to the enhancer or
  // resolver of the previous configuration.
  tunnel_.SetEnhancer(dns_ ? dns_->enhancer : nullptr);
  tunnel_.SetResolver(dns_ ? resolver::ResolverPtr(dns_->main) : nullptr);

  // Without force the ports, the bind address and the LAN access lists stay as they were, even if
  // the new configuration differs. The address fields are stored first because reCreate builds
  // each listen address from them.
  if (force) {
    {
      std::lock_guard inboundLock(inboundMu_);
      allowLan_ = general.Inbound.AllowLan;
      bindAddress_ = general.Inbound.BindAddress;
    }
    inbound::SetAllowedIPs(general.Inbound.LanAllowedIPs);
    inbound::SetDisAllowedIPs(general.Inbound.LanDisAllowedIPs);
    inbound::SetSkipAuthPrefixes(general.Inbound.SkipAuthPrefixes);
    ReCreateHTTP(general.Inbound.Port);
    ReCreateSocks(general.Inbound.SocksPort);
    ReCreateMixed(general.Inbound.MixedPort);
  }
  for (const auto& entry : cfg->Listeners) {
    log::warning(fmt::format("listener {} ({}) is not supported by this build", entry.Name, entry.Type));
  }
  // Runs with or without force; the comparison of keys inside decides whether the adapter is
  // restarted.
  ReCreateTun(general.Inbound.Tun);

  tunnel_.SetStatus(TunnelStatus::Inner);
  // Every provider loads on its own task (a download may take its whole time limit), and
  // traffic resumes once all of them are done. A provider that fails stays empty.
  std::vector<provider::Job> loads;
  for (const auto& [name, provider] : cfg->Providers) {
    // The job runs later, so it copies the name, the provider and the executor instead of
    // referring to the loop's variables.
    loads.push_back([name, provider, executor = executor_]() -> asio::awaitable<void> {
      const bool compatible = provider->VehicleType() == provider::VehicleType::Compatible;
      log::info((compatible ? "Start initial compatible provider " : "Start initial provider ") + name);
      if (auto initial = co_await provider->Load(executor); !initial)
        log::error(fmt::format("initial proxy provider {} error: {}", name, initial.error().message()));
    });
  }
  for (const auto& [name, ruleProvider] : cfg->RuleProviders) {
    auto set = std::dynamic_pointer_cast<rules::RuleSetProvider>(ruleProvider);
    // Rule providers of another type have no load step here and are skipped.
    if (!set) continue;
    loads.push_back([name, set, executor = executor_]() -> asio::awaitable<void> {
      log::info("Start initial provider " + name);
      if (auto initial = co_await set->Load(executor); !initial)
        log::error(fmt::format("initial rule provider {} error: {}", name, initial.error().message()));
    });
  }
  const std::size_t all = loads.size();
  // The limit equals the number of jobs, so five providers may all load at once and a slow one
  // doesn't hold back the start of another. With no jobs the limit is still 1, not 0.
  co_await provider::runLimited(std::move(loads), std::max<std::size_t>(all, 1));

  // Comes after the loads, so stored choices are forced on the groups once their providers have
  // finished loading.
  applyProfile(*cfg);

  // The old configuration goes before traffic resumes.
  std::shared_ptr<config::Config> old;
  {
    std::lock_guard currentLock(currentMu_);
    // The old configuration is moved out under the lock but released after it, so its destructors
    // don't run while currentMu_ is held. A caller that still holds it from Current() keeps it
    // alive.
    old = std::exchange(current_, std::move(cfg));
  }
  old.reset();
  tunnel_.SetStatus(TunnelStatus::Running);
  co_return;
}

void Executor::applyProfile(const config::Config& cfg) {
  std::shared_ptr<cachefile::CacheFile> file;
  if (cfg.Profile.StoreSelected) {
    // When the cache file can't be opened, file stays null while storeSelected_ is still set;
    // StoreSelected checks both and then stores nothing.
    auto opened = cachefile::Default(config::HomeDir());
    if (opened) {
      file = *opened;
    } else {
      log::warning(fmt::format("[CacheFile] group choices are not kept: {}", opened.error().message()));
    }
  }
  {
    std::lock_guard lock(profileMu_);
    storeSelected_ = cfg.Profile.StoreSelected;
    cacheFile_ = file;
  }
  if (!file) return;
  auto stored = file->Entries(kBucketSelected);
  if (!stored) {
    log::warning(fmt::format("[CacheFile] read group choices: {}", stored.error().message()));
    return;
  }
  for (auto& [group, choice] : *stored) {
    auto it = cfg.Proxies.find(group);
    // A stored group that the configuration no longer has is passed over, and its entry stays in
    // the file.
    if (it == cfg.Proxies.end()) continue;
    // Forced as stored: a member that is gone leaves the group on its first member.
    if (auto* selectable = dynamic_cast<outboundgroup::SelectAble*>(it->second->Adapter().get()))
      selectable->ForceSet(std::move(choice));
  }
}

void Executor::StoreSelected(std::string_view group, std::string_view proxy) {
  // The pointer is copied under the lock and the write happens outside it. The copy keeps the file
  // open for this write even if applyProfile replaces cacheFile_ meanwhile.
  std::shared_ptr<cachefile::CacheFile> file;
  {
    std::lock_guard lock(profileMu_);
    if (!storeSelected_) return;
    file = cacheFile_;
  }
  if (!file) return;
  // Committed without waiting for the disk, like every write of the cache file on a
  // request path; the file is flushed when the engine shuts down.
  auto put = file->Put(kBucketSelected, group, proxy);
  if (!put) log::warning(fmt::format("[CacheFile] store the choice of {}: {}", group, put.error().message()));
}

void Executor::reCreate(PortListener& slot, int port, bool withUdp, std::string_view kind, std::string_view errorText) {
  std::string address;
  {
    // The address is built in a scope of its own, so inboundMu_ is released before slot.mu is
    // taken and the two are never held together here.
    std::lock_guard inboundLock(inboundMu_);
    address = genAddr(bindAddress_, port, allowLan_);
  }
  std::lock_guard lock(slot.mu);
  if (slot.tcp && slot.tcp->RawAddress() != address) {
    slot.tcp->Close();
    slot.tcp.reset();
  }
  if (slot.udp && slot.udp->RawAddress() != address) {
    slot.udp->Close();
    slot.udp.reset();
  }
  if (slot.tcp && (slot.udp || !withUdp)) return;
  if (port <= 0) return;

  auto tcp = mixed::Listener::New(executor_, address, tunnel_);
  if (!tcp) {
    log::error(fmt::format("{} {}", errorText, tcp.error().message()));
    return;
  }
  if (withUdp) {
    // TCP and UDP share one address and come up as a pair: if UDP fails, the new TCP listener is
    // closed and not stored in the slot.
    auto udp = mixed::UDPListener::New(executor_, address, tunnel_);
    if (!udp) {
      (*tcp)->Close();
      log::error(fmt::format("{} {}", errorText, udp.error().message()));
      return;
    }
    slot.udp = *udp;
  }
  slot.tcp = *tcp;
  log::info(fmt::format("{} listening at: {}", kind, slot.tcp->Address()));
}

void Executor::ReCreateMixed(int port) {
  reCreate(mixed_, port, true, "Mixed(http+socks) proxy", "Start Mixed(http+socks) server error:");
}

// The HTTP and SOCKS ports are served by the same handler as the mixed port: it tells the
// protocols apart by their first byte, so each port also answers the others.
void Executor::ReCreateHTTP(int port) { reCreate(http_, port, false, "HTTP proxy", "Start HTTP server error:"); }

void Executor::ReCreateSocks(int port) { reCreate(socks_, port, true, "SOCKS proxy", "Start SOCKS server error:"); }

void Executor::ReCreateTun(config::Tun settings) {
  std::lock_guard lock(tunMu_);
  // Equal keys keep the adapter and only reload it. The settings are still stored, since they may
  // differ in list order or in fields the key leaves out.
  if (tunKey(settings) == tunKey(lastTun_)) {
    if (tun_) tun_->Reload();
    lastTun_ = std::move(settings);
    return;
  }
  if (tun_) {
    // The old adapter is closed before the new one is created, so the two don't compete for the
    // same device name or routes.
    tun_->Close();
    tun_.reset();
  }
  if (settings.Enable) {
    auto created = tun::Listener::New(settings, tunnel_, executor_);
    if (!created) {
      log::error(fmt::format("Start TUN listening error: {}", created.error().message()));
      // Recording the failed start as disabled makes the keys differ next time ("false|..."
      // against "true|..."), so applying the same settings again retries instead of taking the
      // reload path.
      settings.Enable = false;
    } else {
      tun_ = std::move(*created);
      log::info(fmt::format("[TUN] Tun adapter listening at: {}", tun_->Description()));
    }
  }
  lastTun_ = std::move(settings);
}

config::Tun Executor::GetTunConf() const {
  std::lock_guard lock(tunMu_);
  // While an adapter runs, its own view of the settings is returned. Otherwise it is the last
  // request, which shows Enable as false after a failed start.
  return tun_ ? tun_->Config() : lastTun_;
}

void Executor::ReloadTun() {
  std::lock_guard lock(tunMu_);
  if (tun_) tun_->Reload();
}

void Executor::Shutdown() {
  // Uses the same path as a configuration change, so lastTun_ is replaced together with the
  // adapter.
  ReCreateTun(config::Tun{});
  // Providers stop their updates and health checks: nothing is fetched or tested for a
  // configuration that no longer carries traffic.
  if (auto cfg = Current()) {
    for (const auto& [name, provider] : cfg->Providers) (void)provider->Close();
    for (const auto& [name, ruleProvider] : cfg->RuleProviders)
      if (auto set = std::dynamic_pointer_cast<rules::RuleSetProvider>(ruleProvider)) set->Close();
  }
  // The fake-address pool is saved only if the last applied configuration had DNS enabled, as dns_
  // is null otherwise.
  if (dns_) dns::StoreFakePoolState();
  std::shared_ptr<cachefile::CacheFile> file;
  {
    std::lock_guard lock(profileMu_);
    file = cacheFile_;
  }
  if (file) {
    // StoreSelected doesn't wait for the disk, so this flush is what gets the latest group choices
    // written out before exit.
    if (auto synced = file->Sync(); !synced)
      log::warning(fmt::format("[CacheFile] flush group choices: {}", synced.error().message()));
  }
  log::warning("Nimbra shutting down");
}

std::string Executor::MixedAddress() const {
  // The slot's mutex isn't mutable, so a const method has to cast to lock it. The result is empty
  // while no TCP listener is open on the mixed port.
  std::lock_guard lock(const_cast<std::mutex&>(mixed_.mu));
  return mixed_.tcp ? mixed_.tcp->Address() : std::string();
}

std::shared_ptr<const config::Config> Executor::Current() const {
  std::lock_guard lock(currentMu_);
  // Returns a shared snapshot: it stays valid after a later ApplyConfig swaps in another
  // configuration, and is null before the first one completes.
  return current_;
}

}  // namespace velmora::engine::executor
