// Kept apart from Qt: Xlib's macros collide with Qt's names.
#include <X11/Xlib.h>

namespace velmora::testing {

// Asks a window to close the way a window manager does, with a WM_DELETE_WINDOW client message, so
// its own close handling runs; true means the event was sent, not that the window closed.
bool sendWindowClose(const char* display, unsigned long window) {
  Display* d = XOpenDisplay(display);
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const int sent = XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
  return sent != 0;
}

}  // namespace velmora::testing
