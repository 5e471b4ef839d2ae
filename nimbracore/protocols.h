// Wires the service protocols' adapters into the engine's proxy factory.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace velmora::nimbracore {

// Once per process: "vless" and "hysteria2" entries build real adapters from then on.
// Hysteria 2 clients run their QUIC connections on `executor`.
void registerEngineProtocols(boost::asio::any_io_executor executor);

}  // namespace velmora::nimbracore
