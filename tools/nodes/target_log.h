// The destinations a node server reached for its clients ("host:port" and how often), so
// the demo can show on the servers' side what each node carried.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace velmora::test {

class TargetLog {
 public:
  void add(const std::string& hostPort) {
    std::lock_guard lock(mu_);
    ++counts_[hostPort];
  }
  std::map<std::string, int> counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

}  // namespace velmora::test
