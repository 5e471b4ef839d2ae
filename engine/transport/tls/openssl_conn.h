// TLS through OpenSSL's own stack, for plain `tls` without a browser fingerprint.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/constant/conn.h"
#include "engine/transport/tls/options.h"

namespace velmora::engine::tls {

// The parts of a client set-up that do not change between connections (roots, client
// certificate, verification mode); build once per outbound and share.
class OpensslContext;
Result<std::shared_ptr<OpensslContext>> makeOpensslContext(const ClientOptions& options);

// Runs the client handshake over `inner` and returns the protected stream.
asio::awaitable<Result<ConnPtr>> opensslHandshake(ConnPtr inner, std::shared_ptr<OpensslContext> context,
                                                  const ClientOptions& options);
// As above with a context made for this connection alone.
asio::awaitable<Result<ConnPtr>> opensslHandshake(ConnPtr inner, const ClientOptions& options);

}  // namespace velmora::engine::tls
