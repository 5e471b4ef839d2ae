// The control API's HTTP/1.1 server: one coroutine per connection, keep-alive, and
// deadlines that bound how long any client can hold a connection without progress.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cmd/velmora-core/http_types.h"

namespace velmora::core {

struct ServerLimits {
  std::chrono::milliseconds headerRead{10'000};
  std::chrono::milliseconds requestRead{30'000};
  std::chrono::milliseconds responseWrite{30'000};
  std::chrono::milliseconds keepAliveIdle{60'000};
  std::size_t headerBytes = 64 * 1024;
  std::size_t maxConnections = 4096;
  // Clients that trickle their headers starve everyone once the connections run short: past
  // a quarter of the cap a request head must arrive within busyHeaderRead.
  std::chrono::milliseconds busyHeaderRead{2'000};
  // The last slots are kept for privileged requests (the UI's, which carry the token); a
  // connection in them must show that in its first request head, within reserveHeaderRead.
  std::size_t reservedSlots = 16;
  std::chrono::milliseconds reserveHeaderRead{250};
};

class HttpServer {
 public:
  using Handler = std::function<boost::asio::awaitable<Response>(const RequestHead&, RequestBody&)>;
  using Privileged = std::function<bool(const RequestHead&)>;

  // Without `privileged` no slots are reserved.
  HttpServer(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor, Handler handler,
             ServerLimits limits = {}, Privileged privileged = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts accepting. onServeError runs once if accepting fails for good.
  void start(std::function<void(std::string)> onServeError);
  // Stops accepting, closes idle connections, lets requests in progress finish and
  // closes whatever is left after `grace`.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);

  std::size_t connectionCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::core
