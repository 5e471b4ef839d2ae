/*
 * Builds a throwaway two-namespace network by running ip commands through a shell, and moves the
 * calling thread in and out of its client side. Construction runs one script and keeps only
 * whether it succeeded, so ok() has to be checked before entering. Commands started after entering
 * inherit the client namespace from the thread, and destruction goes back before deleting both
 * namespaces.
 */
#include "tests/integration/tun/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <sys/wait.h>

namespace velmora::testing {

std::optional<std::string> netnsUnavailable() {
  if (::geteuid() != 0) return "needs root to create network namespaces and TUN adapters";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  int status = 0;
  shell("ip -V", &status);
  // A missing program makes the shell exit with 127, so any nonzero status counts as unavailable.
  if (status != 0) return "the ip tool (iproute2) is missing";
  return std::nullopt;
}

std::string shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  // A command ended by a signal has no exit code and reports -1, as a failed popen does.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

NetnsPair::NetnsPair(const std::vector<std::string>& targetAddresses) {
  static std::atomic<int> serial{0};
  // The pid separates concurrent test processes and the serial separates pairs within one. Linux
  // limits interface names to 15 characters: pid 4194304 with serial 0 gives vc4194304x0, which is
  // 11.
  suffix_ = std::to_string(::getpid()) + "x" + std::to_string(serial++);
  client_ = "vmtc" + suffix_;
  target_ = "vmtt" + suffix_;
  const std::string vc = "vc" + suffix_, vt = "vt" + suffix_;
  // set -e stops at the first failing command, so its status reaches ok_.
  std::string script = "set -e; ip netns add " + client_ + "; ip netns add " + target_ + "; ip link add " + vc +
                       " netns " + client_ + " type veth peer name " + vt + " netns " + target_ + "; " + "ip -n " +
                       client_ + " addr add 10.66.0.1/24 dev " + vc + "; ip -n " + client_ + " link set " + vc +
                       " up; ip -n " + client_ + " link set lo up; ip -n " + target_ + " addr add 10.66.0.2/24 dev " +
                       vt + "; ip -n " + target_ + " link set " + vt + " up; ip -n " + target_ +
                       " link set lo up; ip -n " + client_ + " route add default via 10.66.0.2; ip -n " + target_ +
                       " route add default via 10.66.0.1; ";
  for (const auto& a : targetAddresses) script += "ip -n " + target_ + " addr add " + a + " dev lo; ";
  int status = 0;
  shell("sh -c '" + script + "'", &status);
  ok_ = status == 0;
}

NetnsPair::~NetnsPair() {
  leave();
  shell("ip netns del " + client_);
  shell("ip netns del " + target_);
}

bool NetnsPair::enterClient() {
  if (inside_) return true;
  // setns moves only the calling thread, so the saved namespace is this thread's own and leave()
  // must run on the same thread.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  inside_ = true;
  return true;
}

void NetnsPair::leave() {
  if (!inside_) return;
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
  home_ = -1;
  inside_ = false;
}

}  // namespace velmora::testing
