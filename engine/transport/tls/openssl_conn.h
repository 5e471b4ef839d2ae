// TLS through OpenSSL's own stack, for plain `tls` without a browser fingerprint.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/constant/conn.h"
#include "engine/transport/tls/options.h"

namespace velmora::engine::tls {

// Runs the client handshake over `inner` and returns the protected stream.
asio::awaitable<Result<ConnPtr>> opensslHandshake(ConnPtr inner, const ClientOptions& options);

}  // namespace velmora::engine::tls
