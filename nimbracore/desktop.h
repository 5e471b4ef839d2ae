// The engine host of the desktop client: brings the proxy engine up from a subscription
// document with the client's own settings laid over it, tears it down, and answers the
// control API's queries and commands on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "engine/config/raw_config.h"
#include "nimbracore/engine_host.h"

namespace velmora::nimbracore {

// The host over the in-process engine; its work runs on `executor` (the daemon's pool).
std::unique_ptr<EngineHost> newDesktopEngineHost(boost::asio::any_io_executor executor);

// The pieces of a start, exposed for tests.
// A free local port: the preferred one (or 17890) and the 30 after it, else any.
Result<int> pickAvailablePort(int preferredPort, bool allowLan);
// Whether a top-level rule needs the owning process of a connection.
bool configUsesProcessRules(const std::vector<std::string>& rules);
// The TUN route exclusions: the document's own, the local and special ranges, and up to
// 64 public IPv4 server addresses of the proxies (so traffic to the nodes bypasses TUN).
std::vector<std::string> collectWindowsTunExcludePrefixes(const std::vector<std::string>& existing,
                                                          const engine::config::yaml::NodeList& proxies);
// The client's settings laid over a decoded document.
void applyOverlay(engine::config::RawConfig& raw, int port, bool allowLan, bool enableTun, std::string_view mode);
// "global", "rule" or "direct" from the request's text; anything else is rule.
engine::TunnelMode parseStartMode(std::string_view mode);

}  // namespace velmora::nimbracore
