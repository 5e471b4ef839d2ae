// The HTTPS client the relay uses. It never goes through a proxy, whatever the system
// settings say, and keeps a small pool of idle connections.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace velmora::core {

struct DirectRequest {
  std::string method;  // "GET" or "POST"
  std::string host;    // for DNS, SNI, certificate check
  std::uint16_t port = 443;
  std::string target;  // origin-form path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct DirectResponse {
  int status = 0;
  std::string body;  // at most kMaxBody bytes
};

struct DirectFailure {
  enum class Stage { NoResponse, Body } stage = Stage::NoResponse;
  std::string message;
};

struct DirectClientLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::seconds keepAlivePeriod{30};
  std::chrono::milliseconds tlsHandshake{10'000};
  std::chrono::milliseconds responseHeader{15'000};
  std::chrono::milliseconds idleConnection{30'000};
  std::size_t maxIdle = 16;
  std::size_t maxIdlePerHost = 8;
  std::chrono::milliseconds wholeRequest{20'000};
  std::size_t maxBody = 8 * 1024 * 1024;
};

class DirectClient {
 public:
  virtual ~DirectClient() = default;
  virtual boost::asio::awaitable<std::expected<DirectResponse, DirectFailure>> send(DirectRequest request) = 0;
  virtual void closeIdleConnections() = 0;
};

// System roots, plus the certificates of `extraCaFile` when it is not empty.
std::unique_ptr<DirectClient> newDirectClient(boost::asio::any_io_executor executor, std::string extraCaFile,
                                              DirectClientLimits limits = {});

}  // namespace velmora::core
