// The event loops QUIC connections live on. A connection's packet work (receiving,
// decrypting, acknowledging, sending) is one thread's, while the streams it carries are
// read and written by their callers on their own threads: a bulk transfer keeps two cores
// busy (the connection's and the relay's) instead of one.
#pragma once

#include "common/event_loops.h"

namespace velmora::engine::quic {

// Started on first use: a thread per four usable processors, one to four, named "quic".
EventLoops& connectionThreads();

}  // namespace velmora::engine::quic
