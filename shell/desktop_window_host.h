// The shell's side of the window channel: the UI's calls on the window and the tray, and
// the two requests the shell sends to the UI.
#pragma once

#include <memory>

#include <QObject>

#include "app/channel/method_channel.h"

namespace velmora::shell {

class DesktopWindowHost {
 public:
  static constexpr auto kName = "xyz.velmora.app/desktop_window";

  // What the calls act on; AppWindow in the program, a recorder in tests.
  class Window {
   public:
    virtual ~Window() = default;
    virtual void setMinimizeToTrayOnClose(bool enabled) = 0;
    virtual bool minimizeToTrayOnClose() const = 0;
    virtual void setTrayConnected(bool connected) = 0;
    virtual void showWindow() = 0;
    virtual void hideToTray() = 0;
    // A balloon from the tray icon about something the user started there.
    virtual void showTrayMessage(const QString& text) = 0;
    // The UI's colour theme, for the tray menu.
    virtual void setDarkTheme(bool dark) = 0;
    virtual void forceQuit() = 0;
  };

  DesktopWindowHost(channel::BinaryMessenger* messenger, Window* window);
  ~DesktopWindowHost();
  DesktopWindowHost(const DesktopWindowHost&) = delete;
  DesktopWindowHost& operator=(const DesktopWindowHost&) = delete;

  // Neither waits for an answer.
  void sendTrayToggleVpn();
  void sendRequestQuit();

  // The reply a call gets, and its effect on `window`. Exposed for the tests of the table.
  static channel::MethodResult handle(const channel::MethodCall& call, Window& window);

 private:
  channel::MethodChannel channel_;
  // Deferred work dies with the host, so it never reaches a window that is gone.
  std::unique_ptr<QObject> guard_;
};

}  // namespace velmora::shell
