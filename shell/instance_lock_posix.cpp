/*
 * Holds the instance lock as an exclusive flock on a file, for as long as its descriptor stays
 * open. The kernel releases it when the process ends, even by a crash, so a leftover file blocks
 * nobody.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "shell/instance_lock.h"

namespace velmora::shell {

namespace {

class FileLock : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { ::close(fd_); }

 private:
  int fd_;
};

QString lockDirectory() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // Not every session has a runtime directory; the temporary one stands in.
  if (dir.isEmpty()) dir = QDir::tempPath();
  return dir;
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::acquire(const QString& name, Outcome* outcome) {
  const QByteArray path = QFile::encodeName(QDir(lockDirectory()).filePath(name + QStringLiteral(".lock")));
  // O_CLOEXEC keeps programs started from here from inheriting the descriptor and holding the lock
  // after this copy exits.
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *outcome = Outcome::Unavailable;
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    *outcome = error == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Unavailable;
    return nullptr;
  }
  *outcome = Outcome::Acquired;
  return std::make_unique<FileLock>(fd);
}

bool raiseWindowByTitle(const QString&) { return false; }

}  // namespace velmora::shell
