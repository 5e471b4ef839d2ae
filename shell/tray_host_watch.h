// Tells when the desktop's notification area came back (Explorer restarted on Windows, a
// new tray manager on X11), so the icon can be put there again.
#pragma once

#include <memory>

#include <QObject>

namespace velmora::shell {

class TrayHostWatch : public QObject {
  Q_OBJECT

 public:
  static std::unique_ptr<TrayHostWatch> create(QObject* parent = nullptr);
  using QObject::QObject;

 signals:
  void hostChanged();
};

}  // namespace velmora::shell
