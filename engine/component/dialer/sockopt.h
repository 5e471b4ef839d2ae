// Socket-level options of outgoing connections, on the platform's native socket handle.
// Kept free of Asio so each platform's file stays a plain sockets translation unit.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace velmora::engine::dialer {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Sends leave through the named interface only.
Result<> bindToInterface(NativeSocket socket, bool ipv6, const std::string& interfaceName);
// Policy-routing mark of the socket's packets. Platforms without marks ignore it.
Result<> setRoutingMark(NativeSocket socket, std::uint32_t mark);
// Client-side TCP Fast Open: the first write goes out with the SYN when the server's
// cookie is known. Must be set before connecting; platforms without it ignore it.
Result<> enableFastOpen(NativeSocket socket);
// The protocol number to open a multipath TCP socket with, or 0 where the platform has
// none (callers then open a plain TCP socket).
int multipathProtocol();

}  // namespace velmora::engine::dialer
