// The delay test's HTTP exchange, kept apart so that only one file compiles the HTTP and
// TLS stacks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "engine/constant/adapter.h"
#include "engine/constant/metadata.h"

namespace velmora::engine::adapter {

// Where a test URL leads: the request line and Host header, and the TCP destination as
// the adapter sees it (inbound kind HTTP).
struct TestDestination {
  std::string url;
  bool https = false;
  std::string serverName;  // host without brackets: SNI and the name the certificate must carry
  bool serverIsAddress = false;
  std::string hostHeader;  // as written in the URL, with its port when it has one
  std::string target;      // path and query, "/" when empty
  Metadata metadata;
};

// Fails with "<url> scheme not Support" for anything but http and https.
Result<TestDestination> urlToDestination(std::string_view url);

struct TestOutcome {
  std::uint16_t delay = 0;  // milliseconds, at least 1
  unsigned status = 0;
};

// Dials the destination through `adapter`, sends one HEAD request (and with
// `unifiedDelay` a second one on the same connection, which then gives the delay), and
// closes the connection. `proxyName` is for the log.
asio::awaitable<Result<TestOutcome>> headThroughAdapter(ProxyAdapter& adapter, std::string_view proxyName,
                                                        const TestDestination& destination, bool unifiedDelay);

// The engine's own downloads (provider lists, databases): a GET through `adapter` that
// follows up to five redirects and answers the body of a 200. `timeout` bounds the whole
// exchange, dials, TLS, every request and answer and the redirects included; a body
// longer than `maxBytes` is refused. The destination's inbound kind is Inner.
struct FetchOptions {
  std::string url;
  std::chrono::milliseconds timeout{60000};
  std::size_t maxBytes = 0;
  std::string userAgent;
};
asio::awaitable<Result<std::string>> getThroughAdapter(ProxyAdapterPtr adapter, FetchOptions options);

}  // namespace velmora::engine::adapter
