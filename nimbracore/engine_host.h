// The daemon's view of the proxy engine: starting it from a subscription document,
// stopping it, and the queries and commands the control API forwards. Operations that
// may wait for the engine are coroutines on the daemon's io_context; the status getters
// read atomics and never block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace velmora::nimbracore {

struct StartRequest {
  std::string homeDir;
  std::string configYaml;
  std::string mode;
  std::string selectedNode;
  int preferredPort = 0;
  bool allowLan = false;
  bool enableTun = false;
};

struct StartResult {
  int mixedPort = 0;
  bool allowLan = false;
  bool tunEnabled = false;
  std::string mode;  // "global", "rule", "direct" or "Unknown"
};

// The five figures of the traffic payload.
struct TrafficFigures {
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t upTotal = 0;
  std::int64_t downTotal = 0;
  std::int64_t conns = 0;
};

// A connection to explain: no socket behind it, only what the rules may read.
struct ExplainRequest {
  std::string host;  // a name or an address literal
  int port = 443;
  std::string network = "tcp";  // "tcp" or "udp"
  std::string process;          // a process name or path, when the rules should see one
};

class EngineHost {
 public:
  virtual ~EngineHost() = default;

  // Restarts an engine that already runs; every error after the tear-down leaves it stopped.
  virtual boost::asio::awaitable<Result<StartResult>> StartDesktop(StartRequest request) = 0;
  // Does nothing when the engine is not running.
  virtual boost::asio::awaitable<void> Stop() = 0;
  virtual boost::asio::awaitable<Result<>> SetMode(std::string mode) = 0;
  virtual boost::asio::awaitable<Result<>> SelectProxy(std::string groupName, std::string proxyName) = 0;
  // The delay in milliseconds, -1 on any failure or for an unknown name.
  virtual boost::asio::awaitable<int> TestDelay(std::string proxyName, std::string testUrl, int timeoutMs) = 0;
  // The proxiesResponse as compact JSON text.
  virtual boost::asio::awaitable<std::string> GetProxiesJson() = 0;
  virtual TrafficFigures traffic() = 0;
  virtual void closeAllConnections() = 0;
  // After a resume: the TUN adapter re-reads its routes and the default interface.
  virtual void reloadNetwork() {}
  // The live connections and the totals as compact JSON text, written off the I/O
  // threads: with thousands of connections it takes milliseconds.
  virtual boost::asio::awaitable<std::string> GetConnectionsJson() = 0;
  // Closes the tracked connection `id`; false when no connection is open under that id.
  virtual bool closeConnection(const std::string& id) = 0;
  // Which rule, target and node a connection like `request` would take now, as compact
  // JSON text; never dials. An error for an unusable request or a stopped engine.
  virtual boost::asio::awaitable<Result<std::string>> ExplainRuleJson(ExplainRequest request) = 0;

  // The engine's mode name now in force.
  virtual std::string modeName() = 0;
  virtual bool running() = 0;
  virtual int mixedPort() = 0;
  virtual bool allowLan() = 0;
  virtual bool tunEnabled() = 0;

  // The trafficPayload as compact JSON text.
  std::string GetTrafficJson();
};

}  // namespace velmora::nimbracore
