// The JSON of the live connection list and of a rule explanation, written directly rather
// than through a document tree: the list is polled once a second with thousands of rows.
#pragma once

#include <string>

#include "common/error.h"
#include "engine/constant/metadata.h"
#include "engine/tunnel/statistic/manager.h"
#include "engine/tunnel/tunnel.h"
#include "nimbracore/engine_host.h"

namespace velmora::nimbracore {

// {"connections":[...],"uploadTotal":N,"downloadTotal":N,"count":N}
std::string connectionsJson(const engine::statistic::Manager& manager);

// The synthetic metadata of a mixed-port CONNECT from loopback that `request` describes.
Result<engine::Metadata> explainMetadata(const ExplainRequest& request);

// {"ok":true,"mode":...,"matched":...,"rule":{...}|null,"target":...,"chain":[...],"node":...,
//  "destinationIP":...,"reason":...}
std::string explanationJson(const engine::tunnel::Tunnel::Explanation& explanation);

// `text` as a JSON string literal; bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace velmora::nimbracore
