// The HTTP proxy side of the mixed port: CONNECT tunnels, absolute-URI requests
// forwarded through pipes into the tunnel, upgrades such as WebSocket, and Basic
// proxy authentication.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/component/dialer/tcp_conn.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/inbound.h"

namespace velmora::engine::http {

// Serves one client connection until it closes or a CONNECT hands it to the tunnel.
// Absolute "https://" requests are sent to their origin over TLS, its certificate checked
// against the system's roots for the URL's host.
asio::awaitable<void> HandleConn(std::unique_ptr<dialer::TcpConn> conn, Tunnel& tunnel, const inbound::AuthStore& store,
                                 inbound::Additions additions, inbound::ClientStart start = {});

}  // namespace velmora::engine::http
