// Shared pieces of the transports, private to this directory.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/dns/transport.h"

namespace velmora::engine::dns::detail {

// Literal addresses without a lookup; names through `resolver`.
asio::awaitable<Result<asio::ip::address>> resolveServerHost(const std::string& host,
                                                             const resolver::ResolverPtr& resolver);

// The upstream copy of a query: a fresh id so answers cannot be confused between clients.
Message upstreamCopy(const Message& query);

Result<ClientPtr> makeHttpsClient(const std::string& url, resolver::ResolverPtr hostResolver, bool skipVerify);

}  // namespace velmora::engine::dns::detail
