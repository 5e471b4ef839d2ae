// A polite request to end (SIGTERM or SIGINT on POSIX) becomes a call on the event loop,
// so the shell can run its quit handshake and the daemon restores the system proxy.
#pragma once

#include <functional>

class QByteArray;
class QObject;

namespace velmora::shell {

// Installs the handlers once; `onRequest` runs on the thread of `context` each time a
// request arrives. Does nothing where the platform has no such requests.
void watchTerminationRequests(QObject* context, std::function<void()> onRequest);

// Whether a window's native message says the user's session is ending now (WM_ENDSESSION
// on Windows); after it is answered the system may end the process at any moment.
bool isSessionEndMessage(const QByteArray& eventType, const void* message);

}  // namespace velmora::shell
