// The rule keeper of a process that does not offer the keeper mode (this test, like any
// program other than the daemon): a fork of it, which sends the removals when the process
// is killed and nothing when the rules were removed normally. Inside a network namespace
// of the test's own, as root; skipped elsewhere.
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/listener/tun/rule_keeper.h"

namespace velmora::engine::tun {
namespace {

constexpr std::uint32_t kPriority = 23456;
constexpr std::uint32_t kTable = 4321;

// The removal of `ip rule add priority kPriority table kTable`.
std::vector<std::uint8_t> removal() {
  std::vector<std::uint8_t> m(NLMSG_SPACE(sizeof(fib_rule_hdr)) + RTA_SPACE(sizeof(std::uint32_t)), 0);
  auto* h = reinterpret_cast<nlmsghdr*>(m.data());
  h->nlmsg_len = static_cast<std::uint32_t>(m.size());
  h->nlmsg_type = RTM_DELRULE;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* rule = static_cast<fib_rule_hdr*>(NLMSG_DATA(h));
  rule->family = AF_INET;
  rule->action = FR_ACT_TO_TBL;
  auto* a = reinterpret_cast<rtattr*>(m.data() + NLMSG_SPACE(sizeof(fib_rule_hdr)));
  a->rta_type = FRA_PRIORITY;
  a->rta_len = RTA_LENGTH(sizeof kPriority);
  std::memcpy(RTA_DATA(a), &kPriority, sizeof kPriority);
  return m;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(TunRuleKeeper, AForkRemovesTheRulesOnAKillAndNothingAfterANormalClose) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  // The keeper outlives the process that started it: it comes back to this one to be reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool killed : {true, false}) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      ::close(report[0]);
      // -2: no namespace to work in; -1: no keeper.
      pid_t keeperPid = -2;
      const std::string add = "ip rule add priority " + std::to_string(kPriority) + " table " + std::to_string(kTable);
      if (::unshare(CLONE_NEWNET) == 0 && std::system(add.c_str()) == 0) {
        auto keeper = RuleKeeper::start({removal()});
        keeperPid = keeper ? keeper->pid() : -1;
        if (keeper && !killed) keeper.reset();  // the rules went the normal way: nothing to do
        (void)!::write(report[1], &keeperPid, sizeof keeperPid);
        (void)keeper.release();  // kept until the kill, as in a process that dies
        for (;;) ::pause();
      }
      (void)!::write(report[1], &keeperPid, sizeof keeperPid);
      ::_exit(1);
    }
    ::close(report[1]);
    pid_t keeperPid = -1;
    ASSERT_EQ(::read(report[0], &keeperPid, sizeof keeperPid), static_cast<ssize_t>(sizeof keeperPid));
    ::close(report[0]);
    // The owner's namespace, held open past its processes.
    const int ns = ::open(("/proc/" + std::to_string(owner) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    const std::string inNs = "nsenter --net=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ns) + " ";
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    if (keeperPid == -2) GTEST_SKIP() << "no network namespace or no ip tool here";
    ASSERT_GT(keeperPid, 0) << "no keeper";
    ASSERT_GE(ns, 0);
    if (killed) {
      // The keeper sends the removal once its socket closed with the owner, then leaves.
      int status = 0;
      ASSERT_EQ(::waitpid(keeperPid, &status, 0), keeperPid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      // It left at the normal close, before the owner died, and the owner reaped it.
      EXPECT_NE(::kill(keeperPid, 0), 0);
    }
    const std::string rules = run(inNs + "ip rule");
    EXPECT_EQ(rules.find(std::to_string(kPriority) + ":") == std::string::npos, killed) << rules;
    ::close(ns);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace velmora::engine::tun
