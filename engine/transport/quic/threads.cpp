/*
 * Creates the shared event loops lazily and hands out a reference to them.
 */
#include "engine/transport/quic/threads.h"

#include <algorithm>

namespace velmora::engine::quic {

EventLoops& connectionThreads() {
  // Never deleted, so no destructor runs at exit. Integer division: 2 processors give 0, raised to
  // 1; 8 give 2; 32 give 8, cut to 4.
  static auto* threads = new EventLoops(std::clamp<std::size_t>(EventLoops::usableProcessors() / 4, 1, 4), "quic");
  return *threads;
}

}  // namespace velmora::engine::quic
