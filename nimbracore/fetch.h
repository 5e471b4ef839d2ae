// The engine's own downloads of geo databases, for the database store, which asks from a
// thread of its own and waits for the answer.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "engine/component/geodata/geodata.h"

namespace velmora::nimbracore {

// A fetcher that runs each GET on `executor` through the direct outbound (the engine's
// dialer and resolver) and blocks its caller until the answer; the request's time limit
// bounds the whole exchange. Must not be called from a thread of `executor`.
engine::geodata::Fetcher engineFetcher(boost::asio::any_io_executor executor);

}  // namespace velmora::nimbracore
