/*
 * Runs the proxy engine for the desktop client: it starts and stops the core, switches mode and
 * node, measures delays and answers status queries. A start takes configuration text, decodes it,
 * overlays the settings this host insists on, builds it and applies it to the tunnel and
 * listeners. Operations that change the core queue on one asynchronous lock, while simple status
 * getters read atomics. Long CPU and file work goes to a small thread pool, away from the I/O
 * threads. The free functions at the end choose the port and compute the overlay without needing a
 * host object.
 */
#include "nimbracore/desktop.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/origin.h"
#include "engine/adapter/outboundgroup/group_base.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/common/asio.h"
#include "engine/common/text.h"
#include "engine/config/config.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/resolver/resolver.h"
#include "engine/config/home.h"
#include "engine/hub/executor/executor.h"
#include "engine/listener/inbound.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/tunnel/statistic/manager.h"
#include "engine/tunnel/statistic/tracker.h"
#include "nimbracore/connections.h"
#include "engine/tunnel/statistic/tracker.h"
#include "engine/tunnel/tunnel.h"
#include "nimbracore/fetch.h"
#include "nimbracore/payloads.h"
#include "nimbracore/protocols.h"
#include "velmora/settings.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora::nimbracore {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;
using engine::asciiLower;
using engine::kTuple;
using engine::ProxyPtr;
using engine::trim;
using engine::TunnelMode;

// Tried in this order before other selectors, so the earlier name wins when a configuration has
// several.
constexpr const char* kPrimaryGroupNames[] = {"🚀 节点选择", "节点选择", "Proxy", "PROXY", "🚀 手动切换"};
constexpr const char* kTunStartFailed =
    "TUN 虚拟网卡启动失败，请确认已「以管理员身份运行」且杀毒软件/防火墙未拦截 velmora-core.exe 或 WinTUN 驱动";

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

std::string modeText(TunnelMode mode) {
  switch (mode) {
    case TunnelMode::Global: return "global";
    case TunnelMode::Rule: return "rule";
    case TunnelMode::Direct: return "direct";
  }
  return "Unknown";
}

// One holder at a time across suspension points (a strand would interleave them).
class AsyncMutex {
 public:
  // The channel holds one token. lock() puts it in and suspends while the slot is taken; unlock()
  // takes it out, which lets a waiting send finish. Unlocking does not suspend, so a destructor
  // can do it.
  explicit AsyncMutex(asio::any_io_executor ex) : slots_(ex, 1) {}
  asio::awaitable<void> lock() { co_await slots_.async_send(error_code{}, kTuple); }
  void unlock() {
    slots_.try_receive([](error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(error_code)> slots_;
};

// Adopts a lock that is already held, so it must be created right after `co_await lock()`. As a
// coroutine local it also releases on early co_return paths.
struct Guard {
  AsyncMutex& mu;
  ~Guard() { mu.unlock(); }
};

// The file replaced in one step, owner-only, so a crash never leaves half a document.
bool writeOwnerOnlyAtomic(const std::filesystem::path& file, std::string_view bytes) {
  // The temporary lies beside the target, so the rename stays within one file system and can
  // replace the file in one step.
  const std::filesystem::path temp = file.string() + ".tmp";
#ifndef _WIN32
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  // write may take fewer bytes than offered, so the loop continues from where it stopped. On
  // failure the temporary is removed and the previous document stays in place.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
#else
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
#endif
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  return !ec;
}

// How long after an apply the decoded document is freed.
constexpr auto kReleaseDelay = std::chrono::milliseconds(500);

// Freed heap pages go back to the system (glibc keeps them otherwise).
void releaseFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// A burst of work (a delay test of every node, a large proxies document) leaves memory
// freed but held in the allocator's per-thread arenas; it goes back to the system once
// the burst has been over for a while. One waiter at a time, and none while idle.
class QuietTrim {
 public:
  static constexpr auto kQuiet = std::chrono::seconds(2);

  explicit QuietTrim(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // `last` is written before `armed` is tested, so a waiter started here already sees this
  // activity. A waiter that is still sleeping rereads the time when it wakes, so no second one is
  // started.
  void noteActivity() {
    state_->last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (state_->armed.exchange(true)) return;
    asio::co_spawn(executor_, wait(state_), asio::detached);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct State {
    std::atomic<Clock::rep> last{0};
    std::atomic<bool> armed{false};
  };

  // The state is shared so that a waiter still pending when the host goes is harmless.
  static asio::awaitable<void> wait(std::shared_ptr<State> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Recomputed on each wake, so activity pushes the trim back. With activity at 0 s and 1.5 s,
      // the waiter wakes at 2 s, finds 3.5 s due and sleeps again.
      const auto due = Clock::time_point(Clock::duration(state->last.load(std::memory_order_relaxed))) + kQuiet;
      if (Clock::now() >= due) break;
      timer.expires_at(due);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Disarmed before the trim, so that activity during it starts a new waiter.
    state->armed.store(false);
    releaseFreeMemory();
  }

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

engine::outboundgroup::ProxyGroup* groupOf(const ProxyPtr& proxy) {
  if (!proxy) return nullptr;
  return dynamic_cast<engine::outboundgroup::ProxyGroup*>(proxy->Adapter().get());
}

engine::outboundgroup::Selector* selectorOf(const ProxyPtr& proxy) {
  if (!proxy || proxy->Type() != engine::AdapterType::Selector) return nullptr;
  return dynamic_cast<engine::outboundgroup::Selector*>(proxy->Adapter().get());
}

struct PrimaryGroup {
  std::string name;
  engine::outboundgroup::Selector* selector = nullptr;
};

// Looks for the group that stands for the user's choice: first the known names, then the
// alphabetically first other selector, then GLOBAL. A known name that is not a selector is passed
// over, and a null selector means nothing was found. The pointer belongs to an adapter in
// `proxies`, so callers keep their copy of the map while using it.
PrimaryGroup findPrimarySelector(const engine::ProxyMap& proxies) {
  for (const char* name : kPrimaryGroupNames) {
    if (auto it = proxies.find(name); it != proxies.end()) {
      if (auto* s = selectorOf(it->second)) return {name, s};
    }
  }
  std::vector<std::string> names;
  for (const auto& [name, proxy] : proxies) {
    if (name != "GLOBAL" && selectorOf(proxy)) names.push_back(name);
  }
  if (!names.empty()) {
    // Makes the pick independent of the map's iteration order.
    std::sort(names.begin(), names.end());
    return {names.front(), selectorOf(proxies.at(names.front()))};
  }
  if (auto it = proxies.find("GLOBAL"); it != proxies.end()) {
    if (auto* s = selectorOf(it->second)) return {"GLOBAL", s};
  }
  return {};
}

// The member a group uses now, or empty text for a plain node. It goes one level down, not to the
// end of nested groups.
std::string resolveNow(const ProxyPtr& proxy) {
  auto* group = groupOf(proxy);
  return group ? group->Now() : std::string();
}

bool isGroupType(engine::AdapterType type) {
  using engine::AdapterType;
  return type == AdapterType::Selector || type == AdapterType::Fallback || type == AdapterType::URLTest ||
         type == AdapterType::LoadBalance;
}

// Methods whose names end in Locked expect the caller to hold coreMu_. They must not take it
// themselves: the lock is not recursive, and a second lock() from inside would wait forever.
// Start, stop, mode and selection calls take it; delay tests, listings and explanations run
// without it.
class DesktopEngineHost final : public EngineHost {
 public:
  explicit DesktopEngineHost(asio::any_io_executor executor)
      : executor_(std::move(executor)),
        coreMu_(executor_),
        manager_(engine::statistic::DefaultManager()),
        tunnel_(manager_, executor_),
        engineExecutor_(tunnel_, executor_) {
    // Datagrams go through the same one-thread loops as the connections.
    tunnel_.SetUdpLoops(engine::mixed::connectionExecutors());
    registerEngineProtocols();
    manager_.StartTicker();
  }
  ~DesktopEngineHost() override { manager_.StopTicker(); }

  asio::awaitable<Result<StartResult>> StartDesktop(StartRequest request) override {
    co_await coreMu_.lock();
    Guard guard{coreMu_};
    co_return co_await startLocked(std::move(request));
  }

  asio::awaitable<void> Stop() override {
    co_await coreMu_.lock();
    Guard guard{coreMu_};
    if (started_) shutdownCoreLocked();
  }

  // Case and surrounding blanks do not matter. An unknown mode returns before anything changes,
  // unlike parseStartMode, which falls back to rule mode.
  asio::awaitable<Result<>> SetMode(std::string mode) override {
    co_await coreMu_.lock();
    Guard guard{coreMu_};
    if (!started_) co_return fail("core is not running");
    const std::string wanted = asciiLower(trim(mode, " \t\r\n\v\f"));
    if (wanted == "rule") {
      tunnel_.SetMode(TunnelMode::Rule);
    } else if (wanted == "direct") {
      tunnel_.SetMode(TunnelMode::Direct);
    } else if (wanted == "global") {
      // GLOBAL is aligned before the switch, so the first connection in global mode already goes
      // where the primary group points.
      syncGlobalToPrimaryLocked();
      tunnel_.SetMode(TunnelMode::Global);
    } else {
      co_return failf("unknown mode: {}", mode);
    }
    // Open connections keep the outbound they were dialled with; closing them makes applications
    // reconnect under the new mode.
    closeAllConnections();
    co_return Result<>{};
  }

  asio::awaitable<Result<>> SelectProxy(std::string groupName, std::string proxyName) override {
    co_await coreMu_.lock();
    Guard guard{coreMu_};
    if (!started_) co_return fail("core is not running");
    co_return selectProxyLocked(groupName, proxyName);
  }

  // Takes the node from the proxy map or, failing that, from a provider. coreMu_ is not needed, so
  // several tests can run side by side. An unknown name answers kDelayFailed without being cached,
  // while a failed or timed-out test is cached.
  asio::awaitable<int> TestDelay(std::string proxyName, std::string testUrl, int timeoutMs) override {
    const auto proxies = tunnel_.Proxies();
    auto it = proxies.find(proxyName);
    ProxyPtr proxy = it != proxies.end() ? it->second : providerNode(proxyName);
    if (!proxy) co_return kDelayFailed;
    // Zero or less means 5000 ms, and a blank URL means the built-in one. Just 200 and 204 count
    // as success, so a login page that answers with a redirect does not pass for a working node.
    const auto limit = std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 5000);
    std::string url = isBlank(testUrl) ? std::string(settings::kDelayTestUrl) : testUrl;
    engine::StatusRanges accepted = {{200, 200}, {204, 204}};
    auto measured = co_await engine::withTimeout(proxy->URLTest(url, accepted), limit);
    const int delay = measured ? static_cast<int>(*measured) : kDelayFailed;
    {
      // Taken after the measurement and not across it: a standard mutex must be released by the
      // thread that locked it, and a coroutine may resume on another.
      std::unique_lock lock(delayMu_);
      delayCache_[proxyName] = delay;
    }
    quietTrim_.noteActivity();
    co_return delay;
  }

  asio::awaitable<std::string> GetProxiesJson() override {
    const auto proxies = tunnel_.Proxies();
    ProxiesResponse response;
    response.mode = modeText(tunnel_.Mode());
    const PrimaryGroup primary = findPrimarySelector(proxies);
    if (primary.selector != nullptr) {
      response.primaryGroup = primary.name;
      response.selected = primary.selector->Now();
      if (auto it = proxies.find(response.selected); it != proxies.end()) {
        // If the selected entry is itself a group, selectedNow names its current member; for a
        // plain node it repeats the node.
        const std::string now = resolveNow(it->second);
        response.selectedNow = now.empty() ? response.selected : now;
      }
      // Held for the whole loop, which must therefore stay free of suspension points.
      std::shared_lock lock(delayMu_);
      for (const auto& member : *primary.selector->Proxies()) {
        const std::string& name = member->Name();
        if (name == "DIRECT" || name == "REJECT" || name == "PASS") continue;
        ProxyNodeInfo node;
        node.name = name;
        node.type = std::string(engine::toString(member->Type()));
        node.now = resolveNow(member);
        node.isGroup = isGroupType(member->Type());
        // A delay cached by TestDelay wins; with no entry, or an entry of 0, the node's own last
        // measurement is shown.
        auto cached = delayCache_.find(name);
        node.delay =
            cached != delayCache_.end() && cached->second != 0 ? cached->second : member->LastDelayForTestUrl("");
        response.nodes.push_back(std::move(node));
      }
    }
    std::string json = toJson(response);
    quietTrim_.noteActivity();
    co_return json;
  }

  TrafficFigures traffic() override {
    const auto [up, down] = manager_.Now();
    const auto [upTotal, downTotal] = manager_.Total();
    return {up, down, upTotal, downTotal, static_cast<std::int64_t>(manager_.Count())};
  }

  void reloadNetwork() override { engineExecutor_.ReloadTun(); }

  // Collects first and closes afterwards, so that Close() does not run inside the manager's walk.
  // The shared pointers keep the trackers alive in between.
  void closeAllConnections() override {
    std::vector<std::shared_ptr<engine::statistic::Tracker>> all;
    manager_.Range([&](const std::shared_ptr<engine::statistic::Tracker>& t) {
      all.push_back(t);
      return true;
    });
    for (auto& tracker : all) tracker->Close();
  }

  asio::awaitable<std::string> GetConnectionsJson() override {
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // closure must outlive the call; a named local does. The task lambdas in startLocked follow
    // the same rule.
    auto write = [this]() -> asio::awaitable<std::string> { co_return connectionsJson(manager_); };
    co_return co_await engine::runOn(blocking_.get_executor(), write());
  }

  bool closeConnection(const std::string& id) override {
    auto tracker = manager_.Get(id);
    if (!tracker) return false;
    tracker->Close();
    return true;
  }

  // Tests running_ instead of taking coreMu_, so a question does not wait behind a slow start. Bad
  // input and failed matching come back as errors, not as a document.
  asio::awaitable<Result<std::string>> ExplainRuleJson(ExplainRequest request) override {
    if (!running_.load()) co_return fail("core is not running");
    auto metadata = explainMetadata(request);
    if (!metadata) co_return std::unexpected(metadata.error());
    auto explained = co_await tunnel_.Explain(std::move(*metadata));
    if (!explained) co_return std::unexpected(explained.error());
    co_return explanationJson(*explained);
  }

  std::string modeName() override { return modeText(tunnel_.Mode()); }
  bool running() override { return running_.load(); }
  int mixedPort() override { return mixedPort_.load(); }
  bool allowLan() override { return allowLan_.load(); }
  bool tunEnabled() override { return tunEnabled_.load(); }

 private:
  // The order matters. A blank home or configuration and a failed mkdir are refused while a
  // running core is still untouched; from the shutdown on, a failure leaves the core stopped. The
  // state flags are set near the end, once the listener and, if requested, the virtual adapter are
  // known to be up.
  asio::awaitable<Result<StartResult>> startLocked(StartRequest request) {
    if (isBlank(request.homeDir)) co_return fail("homeDir is empty");
    const std::filesystem::path home(trim(request.homeDir, " \t\r\n\v\f"));
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (ec) co_return failWrap("mkdir homeDir", Error(ec.message()));
    std::filesystem::permissions(home, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    engine::config::SetHomeDir(home.string());
    {
      // Geo databases live in the engine's home and are downloaded there when missing.
      auto& store = engine::geodata::Store::Global();
      auto geo = store.CurrentSettings();
      // A restart in the same home leaves the store alone. Otherwise URLs that are already set are
      // kept and the empty ones get a default.
      if (geo.homeDir != home || !geo.fetch) {
        geo.homeDir = home;
        geo.fetch = engineFetcher(executor_);
        const std::string base = settings::geodataBase();
        if (geo.urls.mmdb.empty()) geo.urls.mmdb = base + "/country.mmdb";
        if (geo.urls.asn.empty()) geo.urls.asn = base + "/asn.mmdb";
        if (geo.urls.geoip.empty()) geo.urls.geoip = base + "/GeoIP.dat";
        if (geo.urls.geosite.empty()) geo.urls.geosite = base + "/GeoSite.dat";
        store.Configure(std::move(geo));
      }
    }
    if (isBlank(request.configYaml)) co_return fail("configYaml is empty");

    // Comes before the port search, so that a restart can get back the port the previous run was
    // listening on.
    if (started_) shutdownCoreLocked();

    auto port = pickAvailablePort(request.preferredPort, request.allowLan);
    if (!port) co_return std::unexpected(port.error());

    // Decoding and building are long CPU work, and building may download geo databases
    // and read files: all of it off the I/O threads.
    const std::string_view yaml = request.configYaml;
    // `yaml` is a view into `request`, which this coroutine's frame owns, so it stays valid across
    // the awaits below.
    auto decodeTask = [yaml]() -> asio::awaitable<Result<engine::config::RawConfig>> {
      co_return engine::config::UnmarshalRawConfig(yaml);
    };
    auto raw = co_await engine::runOn(blocking_.get_executor(), decodeTask());
    if (!raw) {
      // A refused document may have grown the heap far beyond what the engine keeps.
      asio::post(blocking_, releaseFreeMemory);
      co_return failWrap("unmarshal config", raw.error());
    }
    // Changes the decoded form alone: the text saved below is the configuration as supplied,
    // without the overlay.
    applyOverlay(*raw, *port, request.allowLan, request.enableTun, request.mode);

    // The document is saved while the configuration is built from it.
    const std::filesystem::path activeFile = home / "active_config.yaml";
    auto writeTask = [activeFile, yaml]() -> asio::awaitable<bool> {
      co_return writeOwnerOnlyAtomic(activeFile, yaml);
    };
    // The build reads *raw through this reference, so the document may be moved away only after
    // both tasks have been awaited.
    engine::config::RawConfig& overlaid = *raw;
    auto parseTask = [&overlaid, this]() -> asio::awaitable<Result<std::unique_ptr<engine::config::Config>>> {
      co_return engine::config::ParseRawConfig(overlaid, executor_);
    };
    // The pool has two threads, so the save and the build can run at once. A failed save is logged
    // and does not stop the start.
    auto writing = engine::runOn(blocking_.get_executor(), writeTask());
    auto building = engine::runOn(blocking_.get_executor(), parseTask());
    auto [written, cfg] = co_await engine::serialised(std::move(writing) && std::move(building));
    if (!written) log::warning("write active_config.yaml failed");
    // The document's node trees are many small blocks: they are freed in the background,
    // and the memory the load used on the way goes back to the system.
    auto doomed = std::make_shared<engine::config::RawConfig>(std::move(*raw));
    if (!cfg) {
      asio::post(blocking_, [doomed = std::move(doomed)]() mutable {
        doomed.reset();
        releaseFreeMemory();
      });
      co_return failWrap("parse config", cfg.error());
    }
    std::shared_ptr<engine::config::Config> config(std::move(*cfg));
    co_await engineExecutor_.ApplyConfig(config, true);
    // A moment later, so that it does not compete with the first connections.
    auto later = std::make_shared<asio::steady_timer>(blocking_, kReleaseDelay);
    // The handler owns the timer through `later`; otherwise the timer would be destroyed when this
    // function returns and the wait cancelled. It runs on the pool, so freeing the document does
    // not hold up an I/O thread.
    later->async_wait([later, doomed = std::move(doomed)](error_code) mutable {
      doomed.reset();
      releaseFreeMemory();
    });

    // The probed port can be taken before the listener binds it; answering with a port
    // nobody listens on would be a failure reported as success, so take another once.
    int mixedPort = *port;
    // An empty address means the listener did not open. Passing 0 makes the second search begin at
    // 17890 instead of at the preferred port.
    if (engineExecutor_.MixedAddress().empty()) {
      auto again = pickAvailablePort(0, request.allowLan);
      if (again) {
        engineExecutor_.ReCreateMixed(*again);
        mixedPort = *again;
      }
      if (engineExecutor_.MixedAddress().empty()) {
        // started_ is not set yet, but the applied configuration may have opened other parts, so
        // the full teardown runs.
        shutdownCoreLocked();
        co_return fail("allocate local proxy port: the mixed listener could not be opened");
      }
    }

    const bool tunUp = engineExecutor_.GetTunConf().Enable;
    // A start that asked for the virtual adapter must not succeed without it, or traffic would
    // bypass the proxy unnoticed.
    if (request.enableTun && !tunUp) {
      shutdownCoreLocked();
      co_return fail(kTunStartFailed);
    }
    manager_.ResetStatistic();
    // Set after the last step that can fail the start, so running() does not answer true for a
    // core about to be torn down.
    started_ = true;
    running_ = true;
    mixedPort_ = mixedPort;
    allowLan_ = request.allowLan;
    tunEnabled_ = request.enableTun && tunUp;

    // A remembered node that the group refuses does not fail the start: the result is dropped and
    // the group keeps its own choice.
    if (!isBlank(request.selectedNode)) {
      (void)selectProxyLocked("", std::string(trim(request.selectedNode, " \t\r\n\v\f")));
    } else {
      syncGlobalToPrimaryLocked();
    }
    co_return StartResult{mixedPort, request.allowLan, tunEnabled_.load(), modeText(tunnel_.Mode())};
  }

  // Finds the group by name and falls back to the primary one when the name is blank, unknown or
  // not a selector. If the group refuses the node, the error returns before anything is stored or
  // closed. On success the choice is stored, offered to GLOBAL, whose refusal is ignored, and open
  // connections are closed so that new ones use it.
  Result<> selectProxyLocked(std::string_view groupName, const std::string& proxyName) {
    const auto proxies = tunnel_.Proxies();
    engine::outboundgroup::Selector* group = nullptr;
    std::string name;
    if (!isBlank(groupName)) {
      if (auto it = proxies.find(std::string(groupName)); it != proxies.end()) {
        group = selectorOf(it->second);
        name = it->first;
      }
    }
    if (group == nullptr) {
      const PrimaryGroup primary = findPrimarySelector(proxies);
      group = primary.selector;
      name = primary.name;
    }
    if (group == nullptr) return fail("no selector group found");
    if (auto set = group->Set(proxyName); !set) return set;
    engineExecutor_.StoreSelected(name, proxyName);
    if (auto it = proxies.find("GLOBAL"); it != proxies.end()) {
      if (auto* global = selectorOf(it->second); global != nullptr && global->Set(proxyName))
        engineExecutor_.StoreSelected("GLOBAL", proxyName);
    }
    closeAllConnections();
    return {};
  }

  // Points GLOBAL at the node the primary group uses. If GLOBAL refuses that node, it is given the
  // primary group itself, which leads to the same place. Without a primary selector or a GLOBAL
  // selector nothing changes. Unlike a selection by the user, the result is not stored.
  void syncGlobalToPrimaryLocked() {
    const auto proxies = tunnel_.Proxies();
    const PrimaryGroup primary = findPrimarySelector(proxies);
    if (primary.selector == nullptr) return;
    auto it = proxies.find("GLOBAL");
    if (it == proxies.end()) return;
    auto* global = selectorOf(it->second);
    if (global == nullptr) return;
    if (!global->Set(primary.selector->Now()) && !primary.name.empty()) (void)global->Set(primary.name);
  }

  // A node that only a proxy provider holds (the proxy map has the document's own).
  ProxyPtr providerNode(const std::string& name) const {
    // No configuration or no match gives null, which TestDelay reports as kDelayFailed.
    auto cfg = engineExecutor_.Current();
    if (!cfg) return nullptr;
    for (const auto& [providerName, provider] : cfg->Providers) {
      if (provider->VehicleType() == engine::provider::VehicleType::Compatible) continue;
      for (const auto& node : provider->Proxies())
        if (node->Name() == name) return node;
    }
    return nullptr;
  }

  // Closes connections first, then the entrances they came through, then the engine. The flags are
  // cleared last, so running() stays true until the teardown is done. It also undoes a start that
  // failed after its configuration was applied.
  void shutdownCoreLocked() {
    closeAllConnections();
    engineExecutor_.ReCreateTun(engine::config::Tun{});
    engineExecutor_.ReCreateMixed(0);
    engineExecutor_.ReCreateHTTP(0);
    engineExecutor_.ReCreateSocks(0);
    engineExecutor_.Shutdown();
    started_ = false;
    running_ = false;
    mixedPort_ = 0;
    tunEnabled_ = false;
    allowLan_ = false;
  }

  // Declaration order is construction order: quietTrim_ needs the executor of blocking_, and
  // engineExecutor_ is built on tunnel_. Destruction runs backwards, so the users go before what
  // they use.
  asio::any_io_executor executor_;
  asio::thread_pool blocking_{2};
  QuietTrim quietTrim_{blocking_.get_executor()};
  AsyncMutex coreMu_;
  engine::statistic::Manager& manager_;
  engine::tunnel::Tunnel tunnel_;
  engine::executor::Executor engineExecutor_;

  // Read and written under coreMu_; running_ is the copy for readers without the lock.
  bool started_ = false;
  std::atomic<bool> running_{false};
  std::atomic<int> mixedPort_{0};
  std::atomic<bool> allowLan_{false};
  std::atomic<bool> tunEnabled_{false};

  std::shared_mutex delayMu_;
  // Keyed by node name and not cleared on a restart, so a node of the same name shows its earlier
  // result until it is tested again.
  std::unordered_map<std::string, int> delayCache_;
};

}  // namespace

// Unrecognised text, empty included, becomes rule mode, so a start does not fail over it.
engine::TunnelMode parseStartMode(std::string_view mode) {
  const std::string m = asciiLower(trim(mode, " \t\r\n\v\f"));
  if (m == "direct") return TunnelMode::Direct;
  if (m == "global") return TunnelMode::Global;
  return TunnelMode::Rule;
}

// Probes by really binding and listening: a preference of 20000 tries 20000 to 20030, then lets
// the system pick. A preference outside 1 to 65535 starts at 17890. The port is released on
// return, so the result is a candidate and not a reservation, and startLocked checks the listener
// afterwards.
Result<int> pickAvailablePort(int preferredPort, bool allowLan) {
  asio::io_context probe;
  const auto host = allowLan ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
  const int base = preferredPort >= 1 && preferredPort <= 65535 ? preferredPort : 17890;
  auto tryBind = [&](int port) -> std::optional<int> {
    asio::ip::tcp::acceptor acceptor(probe);
    error_code ec;
    const asio::ip::tcp::endpoint endpoint(host, static_cast<std::uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
    // Exactly as the mixed listener binds: with address reuse, a port that only holds
    // TIME_WAIT connections of an earlier run is free for it and must not look taken.
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    return acceptor.local_endpoint().port();
  };
  for (int i = 0; i <= 30; ++i) {
    const int candidate = base + i;
    // Near the top of the range the search ends early: from 65530 it tries six ports.
    if (candidate > 65535) break;
    if (auto port = tryBind(candidate)) return *port;
  }
  asio::ip::tcp::acceptor any(probe);
  error_code ec;
  const asio::ip::tcp::endpoint endpoint(host, 0);
  any.open(endpoint.protocol(), ec);
  if (!ec) any.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) any.bind(endpoint, ec);
  if (!ec) any.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failWrap("allocate local proxy port", Error(ec.message()));
  return any.local_endpoint().port();
}

// Decides whether applyOverlay turns the process lookup on. Leading blanks and case are ignored,
// so "  process-name,curl,DIRECT" counts. Since just the start of the rule is compared, the REGEX
// and WILDCARD forms match too.
bool configUsesProcessRules(const std::vector<std::string>& rules) {
  // Looked at in place: a subscription carries tens of thousands of rules.
  auto startsWithNoCase = [](std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
  };
  for (const auto& rule : rules) {
    std::string_view text = rule;
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) continue;
    text.remove_prefix(first);
    if (startsWithNoCase(text, "PROCESS-NAME") || startsWithNoCase(text, "PROCESS-PATH")) return true;
  }
  return false;
}

// Lists the destinations kept off the virtual adapter: the configuration's own prefixes, then
// fixed local and special ranges, then the IPv4 addresses of proxy servers, so that the engine's
// own traffic to them is not captured again. Order of first appearance is kept and duplicates are
// dropped.
std::vector<std::string> collectWindowsTunExcludePrefixes(const std::vector<std::string>& existing,
                                                          const engine::config::yaml::NodeList& proxies) {
  std::vector<std::string> out;
  std::vector<std::pair<asio::ip::address, int>> seen;
  auto masked = [](const engine::inbound::Prefix& p) {
    auto clear = [&](auto bytes) {
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int keep = std::clamp(p.bits - static_cast<int>(i) * 8, 0, 8);
        bytes[i] &= static_cast<unsigned char>(keep == 8 ? 0xFF : (0xFF << (8 - keep)) & 0xFF);
      }
      return bytes;
    };
    const asio::ip::address base = p.base.is_v4()
                                       ? asio::ip::address(asio::ip::address_v4(clear(p.base.to_v4().to_bytes())))
                                       : asio::ip::address(asio::ip::address_v6(clear(p.base.to_v6().to_bytes())));
    return std::pair{base, p.bits};
  };
  auto add = [&](const engine::inbound::Prefix& p) {
    auto key = masked(p);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
    seen.push_back(key);
    out.push_back(key.first.to_string() + "/" + std::to_string(key.second));
    return true;
  };
  for (const auto& text : existing) {
    // An entry must parse and contain a slash; a bare address or malformed text is skipped without
    // an error.
    if (auto p = engine::inbound::Prefix::parse(trim(text, " \t\r\n\v\f"));
        p && trim(text, " \t\r\n\v\f").find('/') != std::string::npos)
      add(*p);
  }
  for (const char* fixed : {"10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                            "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32"}) {
    add(*engine::inbound::Prefix::parse(fixed));
  }
  const auto privateOrFake = {
      *engine::inbound::Prefix::parse("10.0.0.0/8"), *engine::inbound::Prefix::parse("172.16.0.0/12"),
      *engine::inbound::Prefix::parse("192.168.0.0/16"), *engine::inbound::Prefix::parse("198.18.0.0/16")};
  // Counts servers added, not nodes seen: several nodes on one address use up one of the 64
  // places.
  int servers = 0;
  for (std::size_t i = 0; i < proxies.size() && servers < 64; ++i) {
    const auto* server = proxies.item(i).find("server");
    if (server == nullptr || !server->IsScalar()) continue;
    error_code ec;
    // Host names fail to parse here and are skipped; nothing is resolved.
    auto ip = asio::ip::make_address(trim(server->scalar, " \t\r\n\v\f"), ec);
    if (ec) continue;
    ip = engine::resolver::unmap(ip);
    if (!ip.is_v4()) continue;
    const auto v4 = ip.to_v4();
    if (v4.is_loopback() || v4.is_multicast() || v4.is_unspecified() || v4 == asio::ip::address_v4::broadcast())
      continue;
    if ((v4.to_uint() >> 16) == 0xA9FE) continue;  // link-local is not global unicast
    // Private servers are already covered by the fixed ranges, and fake addresses must stay routed
    // into the adapter, or the names behind them would become unreachable.
    bool excluded = false;
    for (const auto& p : privateOrFake) excluded = excluded || p.contains(ip);
    if (excluded) continue;
    if (add(engine::inbound::Prefix{ip, 32})) ++servers;
  }
  return out;
}

// Overwrites the decoded configuration in place wherever this host needs control: a single mixed
// port, no external controller, and its own DNS and TUN settings. It must run before the
// configuration is built, since the build reads the result.
void applyOverlay(engine::config::RawConfig& raw, int port, bool allowLan, bool enableTun, std::string_view mode) {
  raw.Port = raw.SocksPort = raw.RedirPort = raw.TProxyPort = 0;
  raw.MixedPort = port;
  raw.AllowLan = allowLan;
  raw.BindAddress = allowLan ? "*" : "127.0.0.1";
  raw.ExternalController.clear();
  raw.ExternalControllerPipe.clear();
  raw.ExternalControllerUnix.clear();
  raw.ExternalControllerTLS.clear();
  raw.GlobalClientFingerprint.clear();
  raw.FindProcessMode =
      configUsesProcessRules(raw.Rule) ? engine::FindProcessMode::Strict : engine::FindProcessMode::Off;
  raw.UnifiedDelay = true;
  raw.TCPConcurrent = true;
  raw.LogLevel = log::Level::Warning;
  raw.Mode = parseStartMode(mode);

  const std::string doh(settings::kDefaultDohResolver);
  auto& dns = raw.DNS;
  dns.Listen.clear();
  // With DNS off in the document, the whole set is supplied here. With it on, the user's servers
  // stay and just the gaps are filled.
  if (!dns.Enable) {
    dns.Enable = true;
    dns.EnhancedMode = engine::DNSMode::FakeIP;
    dns.FakeIPRange = "198.18.0.1/16";
    dns.DefaultNameserver = {"223.5.5.5", "119.29.29.29"};
    dns.ProxyServerNameserver = {"223.5.5.5", "119.29.29.29", doh};
    dns.NameServer = {doh, "https://223.5.5.5/dns-query"};
  } else {
    if (isBlank(dns.FakeIPRange)) dns.FakeIPRange = "198.18.0.1/16";
    if (enableTun) {
      // Traffic from the adapter arrives as bare addresses; fake IPs let the tunnel find the host
      // name again, which rules on domains need.
      if (dns.EnhancedMode == engine::DNSMode::Normal) dns.EnhancedMode = engine::DNSMode::FakeIP;
      if (dns.DefaultNameserver.empty()) dns.DefaultNameserver = {"223.5.5.5", "119.29.29.29"};
      if (dns.ProxyServerNameserver.empty()) dns.ProxyServerNameserver = {"223.5.5.5", "119.29.29.29", doh};
    }
  }

  auto& tun = raw.Tun;
  if (!enableTun) {
    tun.Enable = false;
    // Returns before the rule list is touched, so the reject rule below exists just when the
    // adapter is on.
    return;
  }
  tun.Enable = true;
  tun.Device = "Velmora";
  tun.Stack = engine::config::TUNStack::LwIP;
  if constexpr (settings::kAllowTestOverrides) {
    // Tests and benchmarks run every stack through the real daemon.
    if (const char* stack = std::getenv("VELMORA_TEST_TUN_STACK")) {
      if (auto parsed = engine::config::parseTUNStack(stack)) tun.Stack = *parsed;
    }
  }
  tun.AutoRoute = true;
  tun.AutoDetectInterface = true;
  tun.StrictRoute = false;
  if constexpr (settings::kAllowTestOverrides) {
    if (const char* strict = std::getenv("VELMORA_TEST_TUN_STRICT_ROUTE"))
      tun.StrictRoute = std::string_view(strict) == "1";
  }
  tun.EndpointIndependentNat = true;
  tun.UDPTimeout = 300;
  tun.MTU = 1500;
  tun.RouteExcludeAddress = collectWindowsTunExcludePrefixes(tun.RouteExcludeAddress, raw.Proxy);
  tun.DNSHijack = {"any:53", "tcp://any:53"};

  std::string rejected = "198.18.0.2";
  if (auto range = engine::inbound::Prefix::parse(trim(dns.FakeIPRange, " \t\r\n\v\f"));
      range && range->base.is_v4() && trim(dns.FakeIPRange, " \t\r\n\v\f").find('/') != std::string::npos) {
    rejected = asio::ip::address_v4(range->base.to_v4().to_uint() + 1).to_string();
  }
  // Goes to the front so that no other rule can match that address earlier. no-resolve keeps it
  // from forcing a DNS lookup on connections that carry just a host name.
  raw.Rule.insert(raw.Rule.begin(), "IP-CIDR," + rejected + "/32,REJECT,no-resolve");
}

std::unique_ptr<EngineHost> newDesktopEngineHost(asio::any_io_executor executor) {
  return std::make_unique<DesktopEngineHost>(std::move(executor));
}

}  // namespace velmora::nimbracore
