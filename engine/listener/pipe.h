// An in-memory duplex pipe between two Conns: what one end writes the other reads. Used
// where an inbound speaks to the tunnel as a client would (the HTTP proxy's upstream
// requests). Built on a connected socket pair, so both ends get the kernel's buffering
// and Asio's thread-safety rules for sockets.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/constant/conn.h"

namespace velmora::engine::inbound {

// Both ends use `executor`.
asio::awaitable<Result<std::pair<ConnPtr, ConnPtr>>> makePipe(asio::any_io_executor executor);

}  // namespace velmora::engine::inbound
