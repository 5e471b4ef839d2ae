// The per-user lock that decides which copy of the shell is the running one: a named
// mutex on Windows, an advisory file lock elsewhere. Held for the life of the object.
#pragma once

#include <memory>

#include <QString>

namespace velmora::shell {

class InstanceLock {
 public:
  enum class Outcome {
    Acquired,       // this copy is the only one
    HeldElsewhere,  // another copy runs for this user
    Unavailable,    // the lock could not be made at all; go on as the only copy
  };

  // `name` is the mutex name on Windows and the lock file's base name elsewhere.
  static std::unique_ptr<InstanceLock> acquire(const QString& name, Outcome* outcome);

  virtual ~InstanceLock() = default;
};

// Brings forward the running copy's window without its help (Windows: found by title).
// Returns false where the platform has no such way.
bool raiseWindowByTitle(const QString& title);

}  // namespace velmora::shell
