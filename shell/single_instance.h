// One copy of the shell per user. The first copy holds the instance lock and listens on a
// local socket; a later copy asks it to bring its window forward and then leaves.
#pragma once

#include <memory>

#include <QObject>
#include <QString>

#include "shell/instance_lock.h"

class QLocalServer;

namespace velmora::shell {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Role { First, Second };

  // `key` names the lock and the socket; see defaultKey().
  explicit SingleInstance(QString key, QObject* parent = nullptr);
  ~SingleInstance() override;

  // The Windows mutex name; elsewhere a per-user name derived from it. Builds that allow
  // test overrides take VELMORA_INSTANCE_KEY instead, so tests never meet a real copy.
  static QString defaultKey();

  // Takes the lock; needs no application object, so a second copy builds nothing.
  Role claim();
  // First copy, once the application object exists: start answering later copies.
  void listen();
  // Second copy: asks the first to show its window; true when it confirmed within
  // `timeoutMs`. Falls back to finding the window by title where the platform can.
  bool raiseFirst(const QString& windowTitle, int timeoutMs = 3000);

  // The local socket the first copy listens on.
  QString socketName() const;

 signals:
  // First copy: a later start wants the window shown.
  void raiseRequested();

 private:
  QString key_;
  std::unique_ptr<InstanceLock> lock_;
  QLocalServer* server_ = nullptr;
};

}  // namespace velmora::shell
