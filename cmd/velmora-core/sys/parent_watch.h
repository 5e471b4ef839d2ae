// The polling form of the parent watch, for systems without process descriptors.
#pragma once

#include <chrono>
#include <functional>

namespace velmora::core::sys::detail {

// Checks every `interval` whether `pid` still exists and runs onExit once it does not (or
// at once when it does not exist now).
void watchProcessByPolling(int pid, std::function<void()> onExit, std::chrono::milliseconds interval);

}  // namespace velmora::core::sys::detail
