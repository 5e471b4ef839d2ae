// Two network namespaces joined by a veth pair, made (and removed) by the test: a client
// side where the daemon and its adapter run, and a target side with the servers the
// traffic is meant for. The test thread can enter the client side, so that sockets it
// opens and processes it starts live there; nothing touches the machine's own network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/integration/daemon/harness.h"

namespace velmora::testing {

// Why these tests cannot run here, or nothing when they can (root, `ip`, /dev/net/tun).
std::optional<std::string> netnsUnavailable();

// Runs a shell command line; its standard output and error.
std::string shell(const std::string& command, int* status = nullptr);

class NetnsPair {
 public:
  // Client 10.66.0.1/24, target 10.66.0.2/24 with `targetAddresses` on its loopback; the
  // client's default route goes to the target.
  explicit NetnsPair(const std::vector<std::string>& targetAddresses);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& client() const { return client_; }
  const std::string& target() const { return target_; }
  std::string clientLink() const { return "vc" + suffix_; }
  // "ip netns exec <target> " for command lines.
  std::string inTarget() const { return "ip netns exec " + target_ + " "; }
  std::string inClient() const { return "ip netns exec " + client_ + " "; }

  // Moves the calling thread into the client namespace until leave() (or destruction).
  bool enterClient();
  void leave();

 private:
  std::string suffix_;
  std::string client_;
  std::string target_;
  int home_ = -1;
  bool inside_ = false;
  bool ok_ = false;
};

}  // namespace velmora::testing
