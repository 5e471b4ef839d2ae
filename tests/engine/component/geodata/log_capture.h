// Collects the logger's lines for the duration of a test.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace velmora::testing {

// Swaps in its own sink and the Debug level while it lives. The destructor restores the earlier
// level but clears the sink instead of restoring a former one, so two captures must not overlap.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    previous_ = log::level();
    log::setLevel(log::Level::Debug);
    log::setSink(sink_);
  }
  ~LogCapture() {
    log::setSink(nullptr);
    log::setLevel(previous_);
  }
  std::vector<std::string> lines() const {
    // Returns a copy made under the lock, so a caller can search it while other threads go on
    // logging.
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  // Whether some line carries level=<level> and contains `text`.
  bool has(std::string_view level, std::string_view text) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& line) {
      return line.find("level=" + std::string(level)) != std::string::npos && line.find(text) != std::string::npos;
    });
  }

 private:
  struct Sink : log::Sink {
    void write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
  log::Level previous_;
};

}  // namespace velmora::testing
