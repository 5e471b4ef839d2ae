#include "cmd/velmora-core/daemon.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#if defined(__linux__)
#include <sched.h>
#endif
#if __has_include(<gnutls/gnutls.h>)
#include <gnutls/gnutls.h>
#define VELMORA_ENGINE_USES_GNUTLS 1
#endif

#include "cmd/velmora-core/control_api.h"
#include "cmd/velmora-core/engine_on_demand.h"
#include "cmd/velmora-core/http_server.h"
#include "cmd/velmora-core/listen_addr.h"
#include "cmd/velmora-core/sys/autostart.h"
#include "cmd/velmora-core/sys/platform.h"
#include "cmd/velmora-core/sys/session_end.h"
#include "cmd/velmora-core/text.h"
#include "cmd/velmora-core/token.h"
#include "common/log.h"
#include "engine/common/connection_budget.h"
#include "nimbracore/desktop.h"
#include "velmora/settings.h"

namespace velmora::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::int64_t kLogCap = 2'097'152;
constexpr auto kShutdownGrace = std::chrono::seconds(2);
// Temporary files of ours older than this were left by a killed process; younger ones may
// be another process's write in progress.
constexpr auto kStaleTempAge = std::chrono::seconds(60);

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<tcp::acceptor> openListener(asio::io_context& ioc, const std::string& listen) {
  auto hp = splitHostPort(listen);
  if (!hp) return failf("listen tcp {}: address {}: missing port in address", listen, listen);
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(hp->host, hp->port.empty() ? std::string("0") : hp->port, ec);
  if (ec) return failf("listen tcp {}: {}", listen, ec.message());
  // Whatever a name resolves to, only a loopback address is ever bound.
  std::optional<tcp::endpoint> chosen;
  for (const auto& r : results) {
    const auto addr = r.endpoint().address();
    const bool loopback =
        addr.is_loopback() || (addr.is_v6() && addr.to_v6().is_v4_mapped() &&
                               asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback());
    if (!loopback) continue;
    if (!chosen || (addr.is_v4() && !chosen->address().is_v4())) chosen = r.endpoint();
  }
  if (!chosen) return failf("listen tcp {}: no loopback address", listen);
  tcp::acceptor acceptor(ioc);
  if (acceptor.open(chosen->protocol(), ec); ec) return failf("listen tcp {}: socket: {}", listen, ec.message());
#if !defined(_WIN32)
  // On Windows this option would let another program bind the same port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (acceptor.bind(*chosen, ec); ec) return failf("listen tcp {}: bind: {}", listen, ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return failf("listen tcp {}: listen: {}", listen, ec.message());
  }
  return acceptor;
}

// Parent watchers outlive a daemon that ended another way; the gate makes a late
// trigger a no-op instead of touching a finished daemon.
struct ExitGate {
  std::mutex mu;
  bool open = true;
  std::function<void()> trigger;

  void fire() {
    std::lock_guard lock(mu);
    if (open && trigger) trigger();
  }
  void close() {
    std::lock_guard lock(mu);
    open = false;
    trigger = nullptr;
  }
};

// The processors this process may run on; more I/O threads than that only contend.
int usableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
  return static_cast<int>(std::thread::hardware_concurrency());
}

// A pool of threads running one io_context. The engine's pool has none until the engine
// host is made, one while the engine is stopped (enough for the commands it then takes)
// and a thread per usable processor while the engine moves the machine's traffic. The
// statistics tick is not on this context: an idle engine's threads sleep until traffic or
// a command comes. The thread
// in supervise() (the main thread) does every resize; shrinking stops the context, waits
// for its threads and restarts it with fewer, while queued handlers and pending
// operations stay where they are.
class IoThreads {
 public:
  IoThreads(asio::io_context& ioc, std::size_t initial) : ioc_(ioc), wanted_(initial) {}
  ~IoThreads() { joinAll(); }

  void start() {
    std::lock_guard lock(mu_);
    startLocked(wanted_);
  }
  // From any thread.
  void want(std::size_t count) {
    std::lock_guard lock(mu_);
    wanted_ = std::max<std::size_t>(1, count);
    cv_.notify_all();
  }
  // From any thread; the first status is the one supervise() returns.
  void finish(int status) {
    std::lock_guard lock(mu_);
    if (!status_) status_ = status;
    cv_.notify_all();
  }
  // Resizes the pool as asked until finish().
  int supervise() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return status_.has_value() || wanted_ != threads_.size(); });
      if (status_) return *status_;
      if (wanted_ > threads_.size()) {
        startLocked(wanted_);
        continue;
      }
      std::vector<std::thread> running;
      running.swap(threads_);
      lock.unlock();
      ioc_.stop();
      for (auto& t : running) t.join();
      ioc_.restart();
      lock.lock();
      startLocked(wanted_);
    }
  }
  // After ioc.stop(): waits for every thread; no thread starts after this.
  void joinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void startLocked(std::size_t count) {
    while (!closed_ && threads_.size() < count) threads_.emplace_back([this] { ioc_.run(); });
  }

  asio::io_context& ioc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t wanted_;
  bool closed_ = false;
  std::optional<int> status_;
  std::vector<std::thread> threads_;
};

// The engine's QUIC transport uses GnuTLS. The daemon program turns off the library's
// initialisation at load time (see main.cpp), so a daemon that never starts the engine
// keeps none of it; this does it before the engine is made. Reference-counted and
// thread-safe, so it is harmless where the load-time initialisation did run.
void initEngineTls() {
#if defined(VELMORA_ENGINE_USES_GNUTLS)
  if (const int rc = ::gnutls_global_init(); rc != GNUTLS_E_SUCCESS) {
    log::error("tls library initialisation failed", {{"error", ::gnutls_strerror(rc)}});
  }
#endif
}

void logTaskFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log::error("background task failed", {{"error", x.what()}});
  }
}

// The control API may use a quarter of the descriptors; the engine's connections need the
// rest.
ServerLimits controlApiLimits(std::uint64_t descriptors) {
  ServerLimits limits;
  if (descriptors > 0) {
    limits.maxConnections = static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptors / 4, 64, 4096));
  }
  return limits;
}

bool carriesToken(const RequestHead& head, const std::string& token) {
  auto presented = head.header("X-Velmora-Token");
  return presented && tokensEqual(*presented, token);
}

}  // namespace

std::filesystem::path defaultHomeDir() {
  if (auto dir = sys::roamingConfigDir(); dir && !dir->empty()) return *dir / "Velmora" / "core";
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = ".";
  // The temporary directory is shared: the name carries the user so nobody else's
  // directory is taken for ours.
  return tmp / ("velmora-core" + sys::userSuffix());
}

void repairLeftovers(sys::Registry& registry, const sys::ListenerProbe& probe,
                     std::vector<std::function<void()>>& logLater) {
  auto report = sys::repairSystemProxy(registry, probe);
  if (!report) {
    logLater.push_back([e = report.error()] { log::warning("system proxy repair failed", {{"error", e}}); });
    return;
  }
  if (report->damage) {
    logLater.push_back([why = *report->damage] {
      log::warning("system proxy backup is damaged and was not used", {{"reason", why}});
    });
  }
  if (report->action == sys::RepairAction::Nothing) return;
  logLater.push_back([r = *report] {
    const log::Level level = r.action == sys::RepairAction::LeftAlone ? log::Level::Info : log::Level::Warning;
    if (!log::enabled(level)) return;
    log::write(level,
               r.action == sys::RepairAction::LeftAlone ? "system proxy left alone: a listener serves its port"
                                                        : "system proxy left by an earlier run repaired",
               {{"action", sys::repairActionName(r.action)},
                {"foundEnable", r.foundEnable},
                {"foundServer", r.foundServer},
                {"wrote", r.wrote},
                {"fromBackup", r.hadBackup}});
  });
}

void restoreSystemProxyNow(DaemonState& state) {
  std::lock_guard lock(state.mu);
  if (!state.sysProxyEnabled.load()) return;
  if (auto r = state.sysProxy->Disable(); !r) {
    log::warning("system proxy restore failed", {{"error", r.error()}});
    return;
  }
  state.sysProxyEnabled.store(false);
}

asio::awaitable<void> cleanup(DaemonState& state) {
  bool restored = false;
  {
    std::lock_guard lock(state.mu);
    if (state.shuttingDown) co_return;
    state.shuttingDown = true;
    if (state.sysProxyEnabled.load()) {
      restored = true;
      // A failed restore keeps its backup, which the next start or the UI puts back.
      if (auto r = state.sysProxy->Disable(); !r) {
        log::warning("system proxy restore failed", {{"error", r.error()}});
      }
      state.sysProxyEnabled.store(false);
    }
  }
  log::info("cleanup", {{"sysProxyRestored", restored}});
  if (state.engine != nullptr) co_await state.engine->Stop();
  if (state.logWriter) state.logWriter->Close();
}

int runDaemon(const Options& options, DaemonEnvironment env) {
  auto out = env.writeOut ? env.writeOut : std::function<void(std::string_view)>(writeStdout);
  auto err = env.writeErr ? env.writeErr : std::function<void(std::string_view)>(writeStderr);

  // At the usual soft limit of 1,024 a busy engine runs out of descriptors long before the
  // hard limit; every socket of the process counts against it.
  const std::uint64_t descriptors = sys::raiseDescriptorLimit();
  engine::ConnectionBudget::Global().setDescriptorLimit(descriptors);

  std::string token(trimSpace(options.token));
  if (token.empty()) token = generateRandomToken();

  std::filesystem::path home(std::string(trimSpace(options.home)));
  if (home.empty()) home = defaultHomeDir();
  (void)sys::makeOwnerOnlyDirs(home);
  if (std::string why; !sys::secureHomeDir(home, &why)) {
    err(fmt::format("velmora-core refused home directory {}: {}\n", home.string(), why));
    return 1;
  }
  sys::removeStaleTempFiles(home, kStaleTempAge);

  // Before the banner: whatever a killed run left pointing at its dead port is put back,
  // so the user's network works again even if this run goes no further.
  std::shared_ptr<sys::Registry> registry = env.registry ? env.registry : sys::currentUserRegistry();
  sys::ListenerProbe probe = env.listenerProbe ? env.listenerProbe : sys::ListenerProbe(sys::loopbackListenerPresent);
  std::vector<std::function<void()>> startLog;
  repairLeftovers(*registry, probe, startLog);

  if (!isLoopbackListenAddr(options.listen)) {
    err(fmt::format("velmora-core refused non-loopback listen address: {}\n", options.listen));
    return 1;
  }

  // The control API has its own context and two threads: enough for its request rate, and
  // free of timers while no client is connected. The engine's context is the other one.
  const int processors = std::max(1, usableProcessors());
  const int threads = std::max(2, processors);
  asio::io_context ioc(2);
  auto acceptor = openListener(ioc, options.listen);
  if (!acceptor) {
    err(fmt::format("velmora-core listen failed: {}\n", acceptor.error().message()));
    return 1;
  }
  const int port = acceptor->local_endpoint().port();

  auto logWriter = std::make_shared<sys::RollingLogWriter>(home / "core.log", kLogCap);
  (void)logWriter->open();

  IoThreads apiPool(ioc, static_cast<std::size_t>(std::min(2, processors)));
  asio::io_context engineIoc(threads);
  IoThreads enginePool(engineIoc, 0);
  // The engine host is made on first use (a test may hand one in); the engine's pool
  // follows whether the engine is wanted.
  auto demand = [&enginePool, threads](bool wanted) {
    enginePool.want(wanted ? static_cast<std::size_t>(threads) : 1);
  };
  std::unique_ptr<nimbracore::EngineHost> engine;
  if (env.engine) {
    engine = std::make_unique<OnDemandEngineHost>(engineIoc.get_executor(), std::move(env.engine), demand);
  } else {
    auto make = env.makeEngine;
    if (!make) {
      make = [](asio::any_io_executor ex) {
        initEngineTls();
        return nimbracore::newDesktopEngineHost(std::move(ex));
      };
    }
    engine = std::make_unique<OnDemandEngineHost>(
        engineIoc.get_executor(), [&engineIoc, make] { return make(engineIoc.get_executor()); }, demand);
  }
  std::string apiDomain(settings::kApiDomain);
  std::string extraCa;
  if constexpr (settings::kAllowTestOverrides) {
    if (const char* d = std::getenv("VELMORA_TEST_API_DOMAIN"); d != nullptr && *d != '\0') apiDomain = d;
    if (const char* ca = std::getenv("VELMORA_TEST_CA_FILE"); ca != nullptr && *ca != '\0') extraCa = ca;
  }

  DaemonState state;
  state.homeDir = home;
  state.uiDir = std::string(trimSpace(options.uiDir));
  state.token = token;
  state.sysProxy = sys::newWindowsSysProxy(registry);
  state.appExe = std::string(trimSpace(options.appExe));
  state.directClient = newDirectClient(ioc.get_executor(), extraCa);
  state.logWriter = logWriter;
  state.engine = engine.get();
  state.registry = registry;
  state.listenerProbe = probe;
  state.isAdmin = env.isAdmin ? env.isAdmin : std::function<bool()>(sys::isElevated);
  state.pid = sys::currentProcessId();
  state.apiPort = port;
  state.apiDomain = apiDomain;

  ControlApi api(state);
  HttpServer server(
      ioc, std::move(*acceptor), [&api](const RequestHead& head, RequestBody& body) { return api.handle(head, body); },
      controlApiLimits(descriptors), [&state](const RequestHead& head) { return carriesToken(head, state.token); });

  // The main thread looks after the engine's pool until the daemon is done.
  auto finish = [&enginePool](int status) { enginePool.finish(status); };
  std::atomic<bool> exiting{false};
  auto orderlyExit = [&]() -> asio::awaitable<void> {
    exiting.store(true);
    co_await cleanup(state);
    co_await server.shutdown(kShutdownGrace);
    finish(0);
  };
  auto spawnExit = [&] { asio::co_spawn(ioc, orderlyExit(), logTaskFailure); };
  state.requestExit = [&](std::chrono::milliseconds delay) {
    asio::co_spawn(
        ioc,
        [&, delay]() -> asio::awaitable<void> {
          asio::steady_timer timer(ioc, delay);
          co_await timer.async_wait(asio::use_awaitable);
          co_await orderlyExit();
        },
        logTaskFailure);
  };

  auto work = asio::make_work_guard(ioc);
  auto engineWork = asio::make_work_guard(engineIoc);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) spawnExit();
  });
  apiPool.start();
  enginePool.start();

  auto gate = std::make_shared<ExitGate>();
  gate->trigger = [&] { asio::post(ioc, spawnExit); };
  // The session's end does not wait for the orderly exit: the settings go back at once,
  // on the thread that reports it, and the rest follows.
  sys::watchSessionEnd([&state, gate] {
    restoreSystemProxyNow(state);
    gate->fire();
  });
  if (options.parentPid > 0) {
    if (options.parentPid > std::numeric_limits<int>::max()) {
      gate->fire();  // no process can have that id
    } else {
      sys::watchParentProcess(static_cast<int>(options.parentPid), [gate] { gate->fire(); });
    }
  }

  ReadyBanner banner;
  banner.port = port;
  banner.token = token;
  banner.pid = state.pid;
  banner.isAdmin = state.isAdmin();
  banner.autostartEnabled = sys::getAutoStart(*registry);
  out(readyBannerLine(banner));
  if (env.onReady) env.onReady(banner);

  log::setSink(logWriter);
  log::info("control api serving", {{"port", port}, {"pid", state.pid}, {"version", settings::kVersion}});
  for (auto& line : startLog) line();

  if (!exiting.load()) {
    server.start([&](std::string why) {
      asio::co_spawn(
          ioc,
          [&, why]() -> asio::awaitable<void> {
            co_await cleanup(state);
            err(fmt::format("velmora-core serve error: {}\n", why));
            finish(1);
          },
          logTaskFailure);
    });
  }

  const int status = enginePool.supervise();
  sys::watchSessionEnd(nullptr);
  gate->close();
  signals.cancel();
  work.reset();
  engineWork.reset();
  ioc.stop();
  engineIoc.stop();
  apiPool.joinAll();
  enginePool.joinAll();
  log::setSink(nullptr);
  return status;
}

}  // namespace velmora::core
