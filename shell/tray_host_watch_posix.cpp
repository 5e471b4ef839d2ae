#include <QGuiApplication>
#include <QScreen>

#include "shell/tray_host_watch.h"

namespace velmora::shell {

namespace {

// The xcb platform announces a new tray manager selection owner through its native
// interface; other platforms never emit it and the watch stays quiet.
class NativeInterfaceWatch : public TrayHostWatch {
 public:
  explicit NativeInterfaceWatch(QObject* parent) : TrayHostWatch(parent) {
    // The native interface is a plain QObject subclass (single inheritance), declared only
    // in private headers; its signal is reached through the meta-object by name.
    if (QObject* native = reinterpret_cast<QObject*>(QGuiApplication::platformNativeInterface())) {
      if (native->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") >= 0) {
        QObject::connect(native, SIGNAL(systemTrayWindowChanged(QScreen*)), this, SIGNAL(hostChanged()));
      }
    }
  }
};

}  // namespace

std::unique_ptr<TrayHostWatch> TrayHostWatch::create(QObject* parent) {
  return std::make_unique<NativeInterfaceWatch>(parent);
}

}  // namespace velmora::shell
