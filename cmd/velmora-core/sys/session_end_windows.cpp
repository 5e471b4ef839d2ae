#include "cmd/velmora-core/sys/win_text.h"

#include <mutex>
#include <string>
#include <thread>

#include "cmd/velmora-core/sys/session_end.h"

namespace velmora::core::sys {
namespace {

std::mutex& handlerMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void()>& handler() {
  static std::function<void()> fn;
  return fn;
}

void runHandler() {
  std::function<void()> fn;
  {
    std::lock_guard lock(handlerMutex());
    fn = handler();
  }
  if (fn) fn();
}

BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends soon after this returns; the work is done before.
      runHandler();
      return TRUE;
    default:
      // Ctrl+C and Ctrl+Break go on to the runtime's signal handling.
      return FALSE;
  }
}

LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      if (wParam) runHandler();
      return 0;
    default: return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

// A console program that has loaded user32 gets no log-off or shutdown console events;
// the session's end reaches it only through a top-level window's messages, so a hidden
// one runs on a thread of its own.
void runSessionWindow() {
  const std::wstring className(kSessionWindowClass);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = sessionWindowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = className.c_str();
  if (!::RegisterClassExW(&wc)) return;
  HWND window =
      ::CreateWindowExW(0, className.c_str(), L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
  if (!window) return;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace

void watchSessionEnd(std::function<void()> onEnd) {
  {
    std::lock_guard lock(handlerMutex());
    handler() = std::move(onEnd);
  }
  static std::once_flag installed;
  std::call_once(installed, [] {
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
    try {
      std::thread(runSessionWindow).detach();
    } catch (const std::system_error&) {
      // Without the window the console events and the parent watch still apply.
    }
  });
}

}  // namespace velmora::core::sys
