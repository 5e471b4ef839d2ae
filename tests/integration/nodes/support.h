// What the node tests share: the daemon started and given a document, curl through its
// mixed port, a loopback web target that answers keep-alive requests, and a SOCKS5 UDP
// ASSOCIATE client.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/daemon/harness.h"

namespace velmora::testing::nodes {

// One daemon with its own home; start() posts /start and remembers the mixed port.
class Daemon {
 public:
  Daemon();
  // The error text when /start failed, else empty.
  std::string start(const std::string& yaml, const std::string& selectedNode);
  int mixedPort() const { return mixed_; }
  nlohmann::json get(const std::string& path);
  nlohmann::json post(const std::string& path, const nlohmann::json& body);
  std::string stderrText();

 private:
  TempDir home_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  std::string token_;
  int mixed_ = 0;
};

// curl -s with a time limit; stdout only.
std::string curl(const std::string& args, int seconds = 10);

// HTTP/1.1 on 127.0.0.1 with keep-alive: /generate_204 answers 204, /trickle sends
// trickleBody() a piece per second for thirteen seconds, anything else answers 200 with
// "target saw <path>\n". It remembers who asked for what.
std::string trickleBody();

class WebTarget {
 public:
  WebTarget();
  ~WebTarget();
  int port() const { return port_; }
  int requests(const std::string& path) const;
  // Requests that came from the peer address `ip` (any path).
  int requestsFrom(const std::string& ip) const;
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve(int fd, std::string peer);
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> requests_;  // path, peer address
  std::vector<std::thread> workers_;
};

// Sends each payload through the mixed port's UDP relay to the echo at 127.0.0.1:echoPort
// and waits for it to come back from there. A payload is resent at most a few times when
// nothing returns (a lost datagram is allowed, a silent relay is not); late duplicates of
// earlier payloads are ignored. Empty on success, else what went wrong.
std::string socksUdpEcho(int mixedPort, int echoPort, const std::vector<std::string>& payloads);

}  // namespace velmora::testing::nodes
