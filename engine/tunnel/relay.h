// Moves bytes both ways between a client connection and its outbound until either side
// ends. Between two plain sockets on Linux the bytes go through the kernel (splice)
// without being copied into the process; otherwise through large buffers. Every byte
// that reaches or leaves the outbound is counted on its tracker.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "engine/constant/conn.h"
#include "engine/tunnel/statistic/tracker.h"

namespace velmora::engine::tunnel {

asio::awaitable<void> Relay(Conn& client, statistic::TcpTracker& remote);

// The buffered copy alone, for tests and for streams without a plain socket.
asio::awaitable<void> RelayBuffered(Conn& client, Conn& remote);

}  // namespace velmora::engine::tunnel
