// The "h2" network: one HTTP/2 request stream over TLS (ALPN h2) whose request and
// response bodies carry the bytes.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/constant/conn.h"

namespace velmora::engine::vless {

struct H2Options {
  std::string host;  // :authority
  std::string path = "/";
};

// Sends the connection preface and the request headers; the response is read with the
// first read, so the request body (the first write) need not wait for it.
asio::awaitable<Result<ConnPtr>> h2Connect(ConnPtr tlsStream, H2Options options);

}  // namespace velmora::engine::vless
