// The UI side of the window channel to the desktop shell: tray state, close behaviour,
// the final quit, and the shell's two requests.
#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

#include "app/channel/method_channel.h"

namespace velmora::app {

class DesktopWindowChannel {
 public:
  static constexpr auto kName = "xyz.velmora.app/desktop_window";
  using Action = std::function<QCoro::Task<void>()>;

  // Without a messenger (no shell around) outgoing calls go nowhere.
  explicit DesktopWindowChannel(channel::BinaryMessenger* messenger);

  // The outcome of these is never looked at: a shell that is gone or does not answer
  // must not disturb the UI.
  void syncTrayState(bool connected);
  void setMinimizeToTrayOnClose(bool enabled);
  void forceQuit();
  // The colour theme, for what the shell draws itself (the tray menu).
  void syncTheme(bool dark);
  // Brings the window up (a tray action that needs the user there, such as signing in).
  void showWindow();
  // A balloon from the tray icon; the shell shows it only while the window is hidden.
  void showTrayMessage(const QString& text);

  // Each incoming call is answered once its action has finished; other methods get an
  // empty success.
  void setHandlers(Action onTrayToggleVpn, Action onRequestQuit);
  // Calls that arrive afterwards are answered as not implemented.
  void clearHandlers() { channel_.setMethodCallHandler({}); }

 private:
  channel::MethodChannel channel_;
};

}  // namespace velmora::app
