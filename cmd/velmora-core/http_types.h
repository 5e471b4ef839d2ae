// The control API's view of one HTTP exchange, independent of the HTTP library, so the
// routes can be driven by tests without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace velmora::core {

struct RequestHead {
  std::string method;  // as sent, case preserved
  std::string target;  // request target as sent
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header, name compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct BodyBytes {
  std::string data;
  bool truncated = false;  // the body went on past the limit; data holds the first `limit` bytes
};

// The request body, read only when a route asks for it, and the connection it came on.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads at most `limit` bytes; anything beyond is left unread and reported as truncated.
  virtual boost::asio::awaitable<Result<BodyBytes>> read(std::size_t limit) = 0;
  // Completes when the client has gone away; otherwise waits until cancelled.
  virtual boost::asio::awaitable<void> waitPeerGone() = 0;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is this file (its size is fileSize) instead of `body`.
  std::optional<std::filesystem::path> file;
  std::uint64_t fileSize = 0;
};

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

Response plainNotFound();
Response plainText(int status, std::string text);

}  // namespace velmora::core
