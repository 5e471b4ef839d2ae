// The keeper of an adapter's policy rules on Linux: a small process that removes them if
// the process that added them ends without closing the adapter (a kill). The kernel drops
// the adapter and its routes by itself, but not the rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace velmora::engine::tun {

// The argument that starts an executable as a rule keeper instead of its usual self.
inline constexpr std::string_view kRuleKeeperArgument = "--tun-rule-keeper";

// Called first in main() of an executable that can serve as the keeper of its own adapters,
// before any thread or library starts. Started as a keeper, the process does that work and
// ends here. Otherwise it notes that this process's keepers are to be fresh runs of the
// same executable, and returns.
void RunRuleKeeperIfAsked(int argc, char** argv);

// A running keeper. Destroying it tells the keeper that the rules were removed normally,
// and waits for it to leave.
class RuleKeeper {
 public:
  // Starts a keeper holding the prepared removal requests (rtnetlink messages); nothing
  // when no keeper could be started or it did not confirm that it holds them.
  static std::unique_ptr<RuleKeeper> start(const std::vector<std::vector<std::uint8_t>>& removals);
  ~RuleKeeper();
  RuleKeeper(const RuleKeeper&) = delete;
  RuleKeeper& operator=(const RuleKeeper&) = delete;

  pid_t pid() const { return pid_; }

 private:
  RuleKeeper(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_;
  int fd_;
};

}  // namespace velmora::engine::tun
