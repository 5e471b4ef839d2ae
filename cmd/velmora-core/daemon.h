// The daemon's life: start-up in its fixed order, the ready banner, serving, and the
// one orderly way out that every trigger (signal, parent exit, /shutdown) takes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cmd/velmora-core/banner.h"
#include "cmd/velmora-core/daemon_state.h"
#include "cmd/velmora-core/options.h"
#include "nimbracore/engine_host.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velmora::core {

// What the daemon takes from its surroundings; every member left empty means the real
// platform service. Tests replace some of them to run a daemon inside their own process.
struct DaemonEnvironment {
  std::unique_ptr<nimbracore::EngineHost> engine;
  // Used when `engine` is empty: builds the host on the daemon's own executor.
  std::function<std::unique_ptr<nimbracore::EngineHost>(boost::asio::any_io_executor)> makeEngine;
  std::shared_ptr<sys::Registry> registry;
  std::function<bool()> isAdmin;
  sys::ListenerProbe listenerProbe;
  std::function<void(std::string_view)> writeOut;  // the banner line
  std::function<void(std::string_view)> writeErr;  // fatal messages
  std::function<void(const ReadyBanner&)> onReady;
};

// The user's roaming configuration directory + Velmora/core, or <temp>/velmora-core.
std::filesystem::path defaultHomeDir();

// Runs the daemon until it ends and returns its exit status.
int runDaemon(const Options& options, DaemonEnvironment env = {});

// Restores the system proxy, stops the engine and closes the log, once per process.
boost::asio::awaitable<void> cleanup(DaemonState& state);

// Puts the user's proxy settings back now, on the calling thread, when the daemon has
// them pointed at the engine; for endings that do not wait (the session's end).
void restoreSystemProxyNow(DaemonState& state);

// The repair at start: a run that did not end cleanly may have left the settings pointing
// at its dead port. Logged once the log is open; `logLater` receives the lines.
void repairLeftovers(sys::Registry& registry, const sys::ListenerProbe& probe,
                     std::vector<std::function<void()>>& logLater);

}  // namespace velmora::core
