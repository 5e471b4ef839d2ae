// The engine's own downloads (geo databases): one HTTPS or HTTP GET with a time limit and
// a size cap, following a few redirects. Blocking: callers run it off the I/O threads.
#pragma once

#include "engine/component/geodata/geodata.h"

namespace velmora::nimbracore {

Result<std::string> fetchUrl(const engine::geodata::FetchRequest& request);

}  // namespace velmora::nimbracore
