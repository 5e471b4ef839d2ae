#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "shell/termination.h"

namespace velmora::shell {

namespace {

int wakeFds[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  // Only async-signal-safe work here; a full pipe just means a request is already pending.
  [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &byte, 1);
}

}  // namespace

void watchTerminationRequests(QObject* context, std::function<void()> onRequest) {
  // Later calls return here, and their callback is dropped.
  if (wakeFds[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeFds) != 0) return;
  auto* notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [onRequest = std::move(onRequest)] {
    char buffer[16];
    // Non-blocking reads end the loop once the socket is empty. Three signals that arrive before
    // it runs give one callback, not three.
    while (::read(wakeFds[0], buffer, sizeof buffer) > 0) {
    }
    onRequest();
  });
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// The session's end arrives as a signal here (watchTerminationRequests).
bool isSessionEndMessage(const QByteArray&, const void*) { return false; }

}  // namespace velmora::shell
