// The control API may only listen on the loopback interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; the port is required but may be empty text.
std::optional<HostPort> splitHostPort(std::string_view address);

// Trimmed, split; "localhost" in any case, or a literal address in 127.0.0.0/8 or ::1.
bool isLoopbackListenAddr(std::string_view address);

}  // namespace velmora::core
