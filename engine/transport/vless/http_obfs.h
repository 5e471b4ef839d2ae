// The "http" network: the stream opens with an HTTP/1.1 request and answers with an
// HTTP/1.1 response head, after which the bytes pass unchanged.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/constant/conn.h"

namespace velmora::engine::vless {

struct HttpObfsOptions {
  std::string method = "GET";
  std::vector<std::string> paths;  // one is picked per connection; "/" when none
  // Each header's values; one is picked per connection. Host defaults to `host`.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  std::string host;
};

// The request head sent in front of the first write (exposed for tests).
std::string httpObfsRequest(const HttpObfsOptions& options);

ConnPtr makeHttpObfsConn(ConnPtr inner, HttpObfsOptions options);

}  // namespace velmora::engine::vless
