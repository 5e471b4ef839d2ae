#include "shell/desktop_window_host.h"

#include <QMetaObject>
#include <QTimer>

namespace velmora::shell {

using namespace Qt::Literals::StringLiterals;
using channel::MethodCall;
using channel::MethodResult;

DesktopWindowHost::DesktopWindowHost(channel::BinaryMessenger* messenger, Window* window)
    : channel_(messenger, QString::fromLatin1(kName)), guard_(std::make_unique<QObject>()) {
  QObject* guard = guard_.get();
  // Captures the raw window pointer, so the window must outlive this host.
  channel_.setMethodCallHandler([window, guard](const MethodCall& call, channel::MethodChannel::ResultCallback reply) {
    if (call.method == "forceQuit"_L1) {
      // The UI hears its answer before the window (and the UI with it) goes away.
      reply(MethodResult::success());
      // A zero delay means a later pass of the event loop, after this handler has returned;
      // destroying the guard cancels it.
      QTimer::singleShot(0, guard, [window] { window->forceQuit(); });
      return;
    }
    reply(handle(call, *window));
  });
}

// Drops the lambda, with its raw pointers, before guard_ and the channel are destroyed.
DesktopWindowHost::~DesktopWindowHost() { channel_.setMethodCallHandler({}); }

void DesktopWindowHost::sendTrayToggleVpn() { channel_.invokeMethod(u"onTrayToggleVpn"_s); }

void DesktopWindowHost::sendRequestQuit() { channel_.invokeMethod(u"onRequestQuit"_s); }

MethodResult DesktopWindowHost::handle(const MethodCall& call, Window& window) {
  const QString& m = call.method;
  const QVariant& args = call.arguments;
  if (m == "setMinimizeToTrayOnClose"_L1) {
    // A bare boolean or {"enabled": boolean}; anything else leaves the setting alone.
    if (args.typeId() == QMetaType::Bool) {
      window.setMinimizeToTrayOnClose(args.toBool());
    } else if (args.typeId() == QMetaType::QVariantMap) {
      const QVariant enabled = args.toMap().value(u"enabled"_s);
      if (enabled.typeId() == QMetaType::Bool) window.setMinimizeToTrayOnClose(enabled.toBool());
    }
    return MethodResult::success(window.minimizeToTrayOnClose());
  }
  if (m == "syncTrayState"_L1) {
    if (args.typeId() == QMetaType::QVariantMap) {
      const QVariant connected = args.toMap().value(u"connected"_s);
      if (connected.typeId() == QMetaType::Bool) window.setTrayConnected(connected.toBool());
    }
    return MethodResult::success();
  }
  if (m == "showWindow"_L1) {
    window.showWindow();
    return MethodResult::success();
  }
  if (m == "syncTheme"_L1) {
    if (args.typeId() == QMetaType::QVariantMap) {
      const QVariant dark = args.toMap().value(u"dark"_s);
      if (dark.typeId() == QMetaType::Bool) window.setDarkTheme(dark.toBool());
    }
    return MethodResult::success();
  }
  if (m == "showTrayMessage"_L1) {
    // {"text": non-empty text}; anything else is refused.
    const QVariant text = args.typeId() == QMetaType::QVariantMap ? args.toMap().value(u"text"_s) : QVariant();
    if (text.typeId() != QMetaType::QString || text.toString().isEmpty()) {
      return MethodResult::error(u"bad_args"_s, u"showTrayMessage needs {\"text\": text}"_s);
    }
    window.showTrayMessage(text.toString());
    return MethodResult::success();
  }
  if (m == "hideToTray"_L1) {
    window.hideToTray();
    return MethodResult::success();
  }
  if (m == "forceQuit"_L1) {
    window.forceQuit();
    return MethodResult::success();
  }
  return MethodResult::notImplemented();
}

}  // namespace velmora::shell
