#include "cmd/velmora-core/sys/session_end.h"

namespace velmora::core::sys {

void watchSessionEnd(std::function<void()>) {}

}  // namespace velmora::core::sys
