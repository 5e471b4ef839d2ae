#include "shell/termination.h"

namespace velmora::shell {

// A windowed program gets no console signals; the session's end reaches Qt as window
// messages and closes the application through its own path.
void watchTerminationRequests(QObject*, std::function<void()>) {}

}  // namespace velmora::shell
