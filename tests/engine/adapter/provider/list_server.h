// A small HTTP/1.1 server on 127.0.0.1 for provider downloads: each path answers with the
// status, body and delay a test sets, and the server counts what was asked for. It runs on
// its own thread with blocking sockets, apart from the engine's loop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::engine::testing {

// Accepts on one thread and answers each connection on a thread of its own, so a delayed answer
// does not hold up the next request. Routes may be changed while the server runs.
class ListServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the answer
    std::string location;                // a Location header when set
  };

  ListServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one; getsockname below reads it back for url().
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::system_error(errno, std::generic_category(), "list server: listen on loopback");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ListServer() {
    // The accepting thread is joined first: after that workers_ no longer grows and can be walked
    // without a lock.
    stop_ = true;
    thread_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }

  // Replaces an earlier route for the same path. A request already being answered keeps the copy
  // it took.
  void set(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
  }
  void setRedirect(const std::string& path, const std::string& to) { set(path, {302, "", {}, to}); }
  // Counts requests, not completed answers: the count goes up before the delay, and for paths
  // without a route too.
  int hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop see stop_ even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { answer(c); });
    }
  }
  void answer(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (stop_ || ::poll(&p, 1, 50) < 0) break;
      if (!(p.revents & POLLIN)) continue;
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp = request.find(' ');
    // The text between the first two spaces: in "GET /list HTTP/1.1" they sit at 3 and 9, so 5
    // characters from 4 give "/list".
    const std::string path = sp == std::string::npos ? "" : request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    Route route{404, "no such list\n", {}};
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    // Waits in small steps so the server can stop in the middle.
    for (auto waited = std::chrono::milliseconds(0); waited < route.delay && !stop_;
         waited += std::chrono::milliseconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string head =
        "HTTP/1.1 " + std::to_string(route.status) + " X\r\nContent-Length: " + std::to_string(route.body.size()) +
        "\r\n" + (route.location.empty() ? "" : "Location: " + route.location + "\r\n") + "Connection: close\r\n\r\n";
    const std::string all = head + route.body;
    std::size_t sent = 0;
    while (sent < all.size() && !stop_) {
      // A client may hang up early, after a time-out for instance. MSG_NOSIGNAL turns that into an
      // error here instead of a SIGPIPE that would end the test process.
      auto n = ::send(c, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  // Guards routes_ and hits_, which the test's thread and the workers share.
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace velmora::engine::testing
