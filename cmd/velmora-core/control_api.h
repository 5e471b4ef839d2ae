// The control API routes and their common rules: exact-path routing, the token check,
// the method check, bounded JSON bodies and JSON answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/velmora-core/daemon_state.h"
#include "cmd/velmora-core/http_types.h"

namespace velmora::core {

inline constexpr std::size_t kMaxJsonBody = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxPrefsBody = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxRelayResponse = 8 * 1024 * 1024;
inline constexpr auto kShutdownDelay = std::chrono::milliseconds(80);

class ControlApi {
 public:
  explicit ControlApi(DaemonState& state) : state_(state) {}
  boost::asio::awaitable<Response> handle(const RequestHead& head, RequestBody& body);

 private:
  DaemonState& state_;
};

// {"ok":false,"error":text} with a trailing line feed.
Response writeError(int status, std::string_view text);

}  // namespace velmora::core
