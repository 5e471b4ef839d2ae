#include "shell/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include "velmora/settings.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace velmora::shell {

using namespace Qt::Literals::StringLiterals;

namespace {
constexpr QByteArrayView kRaise = "raise\n";
constexpr QByteArrayView kRaised = "raised\n";
// A request line longer than this is not ours.
constexpr qint64 kMaxLine = 64;
}  // namespace

SingleInstance::SingleInstance(QString key, QObject* parent) : QObject(parent), key_(std::move(key)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

QString SingleInstance::defaultKey() {
  if (velmora::settings::kAllowTestOverrides) {
    const QString fromEnv = qEnvironmentVariable("VELMORA_INSTANCE_KEY").trimmed();
    if (!fromEnv.isEmpty()) return fromEnv;
  }
  return u"Local\\VelmoraDesktopSingleInstanceMutex"_s;
}

QString SingleInstance::socketName() const {
  // The mutex name is not a valid socket or file name; a digest of it (and, outside
  // Windows, of the user id) is.
  QByteArray seed = key_.toUtf8();
#ifndef _WIN32
  seed += '/' + QByteArray::number(static_cast<qulonglong>(::getuid()));
#endif
  const QByteArray digest = QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toHex().left(24);
  return u"velmora-desktop-"_s + QString::fromLatin1(digest);
}

SingleInstance::Role SingleInstance::claim() {
  InstanceLock::Outcome outcome = InstanceLock::Outcome::Unavailable;
#ifdef _WIN32
  // The named mutex carries the name itself ("Local\\..." is the sign-in session).
  const QString lockName = key_;
#else
  const QString lockName = socketName();
#endif
  lock_ = InstanceLock::acquire(lockName, &outcome);
  return outcome == InstanceLock::Outcome::HeldElsewhere ? Role::Second : Role::First;
}

void SingleInstance::listen() {
  if (server_) return;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // We hold the lock, so a socket left behind by a copy that crashed is stale.
  if (lock_) QLocalServer::removeServer(socketName());
  if (!server_->listen(socketName())) {
    qWarning("single instance: cannot listen on %s: %s", qPrintable(socketName()), qPrintable(server_->errorString()));
    return;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > kMaxLine) socket->abort();
          return;
        }
        const QByteArray line = socket->readLine(kMaxLine);
        if (line == kRaise) {
          emit raiseRequested();
          socket->write(kRaised.data(), kRaised.size());
          socket->flush();
        }
        socket->disconnectFromServer();
      });
    }
  });
}

bool SingleInstance::raiseFirst(const QString& windowTitle, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // The first copy may hold the lock a moment before it listens.
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socketName());
    if (socket.waitForConnected(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())))) {
      socket.write(kRaise.data(), kRaise.size());
      socket.flush();
      while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
      }
      if (socket.canReadLine() && socket.readLine(kMaxLine) == kRaised) return true;
      break;
    }
    QThread::msleep(50);
  }
  return raiseWindowByTitle(windowTitle);
}

}  // namespace velmora::shell
