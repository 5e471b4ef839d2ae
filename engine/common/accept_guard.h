// How a listener meets accept failures. Those that an immediate retry cannot mend (out of
// descriptors or memory) wait before the next accept, 5 ms doubling up to 1 s, instead of
// spinning; a run of them is logged once at its start and then as a count per interval. One
// spare descriptor is kept so that, out of descriptors, the listener can still take a waiting
// client and close it at once: it learns that it was refused instead of hanging in the
// backlog until the limit lifts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace velmora::engine {

namespace asio = boost::asio;
using boost::system::error_code;

class AcceptGuard {
 public:
  // `what` names the listener in the log ("mixed listener"), `address` its address.
  AcceptGuard(std::string what, std::string address);
  ~AcceptGuard();
  AcceptGuard(const AcceptGuard&) = delete;
  AcceptGuard& operator=(const AcceptGuard&) = delete;

  // After a failed accept on `acceptor`: how long to wait before the next one (zero for a
  // failure of one client, such as a connection reset before it was taken).
  std::chrono::milliseconds failed(const error_code& ec, asio::ip::tcp::acceptor& acceptor);
  // After an accept that worked: the next failure starts a new run.
  void succeeded();

  static constexpr std::chrono::milliseconds kFirstDelay{5};
  static constexpr std::chrono::milliseconds kMaxDelay{1000};
  static constexpr std::chrono::seconds kLogInterval{10};

 private:
  void shed(asio::ip::tcp::acceptor& acceptor);
  void openSpare();

  std::string what_;
  std::string address_;
  int spare_ = -1;
  std::chrono::milliseconds delay_{0};
  bool inRun_ = false;
  std::uint64_t unlogged_ = 0;  // failures of the run since its last log line
  std::chrono::steady_clock::time_point lastLog_{};
};

}  // namespace velmora::engine
