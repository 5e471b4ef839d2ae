#include "shell/termination.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <QByteArray>

namespace velmora::shell {

// A windowed program gets no console signals; the session's end reaches Qt as window
// messages and closes the application through its own path.
void watchTerminationRequests(QObject*, std::function<void()>) {}

bool isSessionEndMessage(const QByteArray& eventType, const void* message) {
  if (eventType != "windows_generic_MSG" || message == nullptr) return false;
  const MSG* msg = static_cast<const MSG*>(message);
  return msg->message == WM_ENDSESSION && msg->wParam != 0;
}

}  // namespace velmora::shell
