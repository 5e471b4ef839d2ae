#include "app/core/desktop_window_channel.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;

namespace {

// Both parameters are taken by value because the caller drops the task, and the coroutine may
// still be running after the handler has returned.
QCoro::Task<void> runThenReply(DesktopWindowChannel::Action action, channel::MethodChannel::ResultCallback reply) {
  try {
    if (action) co_await action();
  } catch (...) {
    // The shell asked for an action, not for its outcome; a failure is not its business.
  }
  // Placed after the catch so that a missing, finished or failed action gets the same single
  // answer.
  reply(channel::MethodResult::success());
}

}  // namespace

DesktopWindowChannel::DesktopWindowChannel(channel::BinaryMessenger* messenger)
    : channel_(messenger, QString::fromLatin1(kName)) {}

void DesktopWindowChannel::syncTrayState(bool connected) {
  channel_.invokeMethod(u"syncTrayState"_s, QVariantMap{{u"connected"_s, connected}});
}

void DesktopWindowChannel::setMinimizeToTrayOnClose(bool enabled) {
  channel_.invokeMethod(u"setMinimizeToTrayOnClose"_s, QVariantMap{{u"enabled"_s, enabled}});
}

void DesktopWindowChannel::forceQuit() { channel_.invokeMethod(u"forceQuit"_s); }

void DesktopWindowChannel::syncTheme(bool dark) {
  channel_.invokeMethod(u"syncTheme"_s, QVariantMap{{u"dark"_s, dark}});
}

void DesktopWindowChannel::showWindow() { channel_.invokeMethod(u"showWindow"_s); }

void DesktopWindowChannel::showTrayMessage(const QString& text) {
  channel_.invokeMethod(u"showTrayMessage"_s, QVariantMap{{u"text"_s, text}});
}

void DesktopWindowChannel::setHandlers(Action onTrayToggleVpn, Action onRequestQuit) {
  channel_.setMethodCallHandler(
      [onTrayToggleVpn, onRequestQuit](const channel::MethodCall& call, channel::MethodChannel::ResultCallback reply) {
        if (call.method == "onTrayToggleVpn"_L1) {
          (void)runThenReply(onTrayToggleVpn, std::move(reply));
        } else if (call.method == "onRequestQuit"_L1) {
          (void)runThenReply(onRequestQuit, std::move(reply));
        } else {
          reply(channel::MethodResult::success());
        }
      });
}

}  // namespace velmora::app
