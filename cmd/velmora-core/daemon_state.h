// The record every control API handler shares.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/velmora-core/direct_client.h"
#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/rolling_log.h"
#include "cmd/velmora-core/sys/sysproxy.h"
#include "cmd/velmora-core/sys/sysproxy_backup.h"
#include "nimbracore/engine_host.h"

namespace velmora::core {

struct DaemonState {
  // Guards shuttingDown and every change of the system proxy. Never held across a
  // suspension point, and never together with the engine host's own lock.
  std::mutex mu;
  std::filesystem::path homeDir;
  std::string uiDir;
  std::string token;
  std::unique_ptr<sys::SysProxyController> sysProxy;
  // Written only under mu; status routes read it without the lock.
  std::atomic<bool> sysProxyEnabled{false};
  bool shuttingDown = false;
  std::string appExe;
  std::shared_ptr<DirectClient> directClient;
  std::shared_ptr<sys::RollingLogWriter> logWriter;

  nimbracore::EngineHost* engine = nullptr;
  std::shared_ptr<sys::Registry> registry;  // autostart, the system proxy's backup
  // Whether something listens on a loopback port (the repair leaves live daemons alone).
  sys::ListenerProbe listenerProbe;
  std::function<bool()> isAdmin;
  int pid = 0;
  // The control API's own port: the only one a request's Host and Origin may name.
  int apiPort = 0;
  // The host /proxy-api admits; the build's API domain unless a test build overrides it.
  std::string apiDomain;
  // Runs the orderly exit after the given delay, on a task of its own.
  std::function<void(std::chrono::milliseconds)> requestExit;
};

}  // namespace velmora::core
