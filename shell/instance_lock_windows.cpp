/*
 * Uses the existence of a named mutex as the instance lock and finds the running copy's window by
 * its title. The mutex lives until its last handle closes, which Windows also does for a process
 * that dies.
 */
#include <windows.h>

#include "shell/instance_lock.h"

namespace velmora::shell {

namespace {

class MutexLock : public InstanceLock {
 public:
  explicit MutexLock(HANDLE handle) : handle_(handle) {}
  ~MutexLock() override { CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::acquire(const QString& name, Outcome* outcome) {
  const std::wstring wide = name.toStdWString();
  HANDLE handle = CreateMutexW(nullptr, TRUE, wide.c_str());
  if (!handle) {
    *outcome = Outcome::Unavailable;
    return nullptr;
  }
  // CreateMutexW also succeeds for an existing mutex, and only the last error tells the cases
  // apart, so it is read before any other call.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    *outcome = Outcome::HeldElsewhere;
    return nullptr;
  }
  *outcome = Outcome::Acquired;
  return std::make_unique<MutexLock>(handle);
}

bool raiseWindowByTitle(const QString& title) {
  const std::wstring wide = title.toStdWString();
  HWND window = FindWindowW(nullptr, wide.c_str());
  if (!window) return false;
  // A window hidden to the tray needs showing, a minimised one restoring, before it can come
  // forward.
  if (!IsWindowVisible(window)) ShowWindow(window, SW_SHOW);
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
  return true;
}

}  // namespace velmora::shell
