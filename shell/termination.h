// A polite request to end (SIGTERM or SIGINT on POSIX) becomes a call on the event loop,
// so the shell can run its quit handshake and the daemon restores the system proxy.
#pragma once

#include <functional>

class QObject;

namespace velmora::shell {

// Installs the handlers once; `onRequest` runs on the thread of `context` each time a
// request arrives. Does nothing where the platform has no such requests.
void watchTerminationRequests(QObject* context, std::function<void()> onRequest);

}  // namespace velmora::shell
