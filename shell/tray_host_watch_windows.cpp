/*
 * Turns the taskbar's registered window message into hostChanged() by filtering the native events
 * of the whole application.
 */
#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>

#include "shell/tray_host_watch.h"

namespace velmora::shell {

namespace {

class TaskbarCreatedWatch : public TrayHostWatch, public QAbstractNativeEventFilter {
 public:
  explicit TaskbarCreatedWatch(QObject* parent)
      : TrayHostWatch(parent), message_(RegisterWindowMessageW(L"TaskbarCreated")) {
    // The application object must already exist here.
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~TaskbarCreatedWatch() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    // RegisterWindowMessageW returns 0 on failure, which equals WM_NULL, so a zero id must match
    // nothing.
    if (message_ != 0 && type == "windows_generic_MSG" && static_cast<MSG*>(message)->message == message_) {
      emit hostChanged();
    }
    // False lets Qt go on handling the message.
    return false;
  }

 private:
  UINT message_;
};

}  // namespace

std::unique_ptr<TrayHostWatch> TrayHostWatch::create(QObject* parent) {
  return std::make_unique<TaskbarCreatedWatch>(parent);
}

}  // namespace velmora::shell
