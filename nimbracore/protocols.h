// Wires the service protocols' adapters into the engine's proxy factory.
#pragma once

namespace velmora::nimbracore {

// Once per process: "vless" and "hysteria2" entries build real adapters from then on.
void registerEngineProtocols();

}  // namespace velmora::nimbracore
