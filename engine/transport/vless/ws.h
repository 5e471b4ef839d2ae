// The WebSocket transport (RFC 6455 client), and its HTTP-upgrade variant that keeps the
// upgrade request but then carries the bytes unframed.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/constant/conn.h"

namespace velmora::engine::vless {

struct WsOptions {
  std::string host;  // Host header
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, after ours
  // Up to this many bytes of the first write travel in the upgrade request, base64url
  // (unpadded) in header `earlyDataHeader`, or appended to the path when that is empty.
  std::size_t maxEarlyData = 0;
  std::string earlyDataHeader;
  bool httpUpgrade = false;
};

// Without early data the upgrade completes before this returns, so a refusing server is
// reported here. With early data the upgrade goes out with the first write.
asio::awaitable<Result<ConnPtr>> wsConnect(ConnPtr inner, WsOptions options);

// Builds the upgrade request (exposed for tests); `key` is the Sec-WebSocket-Key.
std::string wsUpgradeRequest(const WsOptions& options, const std::string& key, const std::string& earlyData);
// The Sec-WebSocket-Accept value the server must answer for `key`.
std::string wsAcceptFor(const std::string& key);

}  // namespace velmora::engine::vless
