/*
 * Turns each accept error into a wait for the accept loop and a rate-limited log line. failed()
 * logs, may drop one waiting client and returns the wait; succeeded() ends the run, reports what
 * was not yet logged and resets the wait. The run's state sits in plain members without a lock, so
 * calls on one guard must not overlap.
 */
#include "engine/common/accept_guard.h"

#include <algorithm>

#include <boost/asio/error.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "common/log.h"

namespace velmora::engine {
namespace {

bool outOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

AcceptGuard::AcceptGuard(std::string what, std::string address)
    : what_(std::move(what) + " accept failed"), address_(std::move(address)) {
  openSpare();
}

AcceptGuard::~AcceptGuard() {
#ifndef _WIN32
  if (spare_ >= 0) ::close(spare_);
#endif
}

void AcceptGuard::openSpare() {
#ifndef _WIN32
  if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
}

void AcceptGuard::shed([[maybe_unused]] asio::ip::tcp::acceptor& acceptor) {
#ifndef _WIN32
  if (spare_ < 0) return;
  ::close(spare_);
  // Marks the spare as gone, because openSpare() only opens one when spare_ is negative.
  spare_ = -1;
  // The listening socket is non-blocking under Asio, so this takes a waiting client or
  // returns at once.
  const int client = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client >= 0) ::close(client);
  openSpare();
#endif
}

std::chrono::milliseconds AcceptGuard::failed(const error_code& ec, asio::ip::tcp::acceptor& acceptor) {
  const auto now = std::chrono::steady_clock::now();
  if (!inRun_) {
    log::warning(what_, {{"address", address_}, {"error", ec.message()}});
    inRun_ = true;
    lastLog_ = now;
  } else if (++unlogged_; now - lastLog_ >= kLogInterval) {
    log::warning(what_, {{"address", address_}, {"error", ec.message()}, {"repeated", std::to_string(unlogged_)}});
    unlogged_ = 0;
    lastLog_ = now;
  }
  // A zero wait leaves delay_ as it was, so one client's failure in the middle of a shortage does
  // not restart the doubling.
  if (!outOfResources(ec)) return std::chrono::milliseconds(0);
  // Giving up the spare only helps when descriptors ran out; a shortage of buffers or memory just
  // waits.
  if (ec == asio::error::no_descriptors || ec == error_code(ENFILE, boost::system::system_category())) shed(acceptor);
  // Successive waits are 5, 10, 20 and so on to 640 ms, then 1000, since 1280 is capped.
  delay_ = delay_.count() == 0 ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
  return delay_;
}

void AcceptGuard::succeeded() {
  if (!inRun_) return;
  inRun_ = false;
  if (unlogged_ > 0) {
    log::warning(what_, {{"address", address_}, {"repeated", std::to_string(unlogged_)}, {"recovered", true}});
  }
  unlogged_ = 0;
  delay_ = std::chrono::milliseconds(0);
}

}  // namespace velmora::engine
