/*
 * Turns the user's light or dark app setting from the registry into a frame attribute of the
 * window, and picks out the native messages after which that setting is worth reading again.
 */
#include <windows.h>
#include <dwmapi.h>

#include <QWindow>

#include "shell/title_bar.h"

namespace velmora::shell {

namespace {
// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
constexpr DWORD kImmersiveDarkMode = 20;
}  // namespace

void applyTitleBarTheme(QWindow* window) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  const LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  if (status != ERROR_SUCCESS) return;
  // The value counts light, the attribute counts dark: 0 gives TRUE, 1 gives FALSE.
  const BOOL dark = light == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(reinterpret_cast<HWND>(window->winId()), kImmersiveDarkMode, &dark, sizeof(dark));
}

bool isThemeChangeMessage(const void* message) {
  const MSG* msg = static_cast<const MSG*>(message);
  if (msg->message == WM_DWMCOLORIZATIONCOLORCHANGED) return true;
  // WM_SETTINGCHANGE covers many settings and may carry no name, so lParam is tested before it is
  // read as a string.
  return msg->message == WM_SETTINGCHANGE && msg->lParam &&
         lstrcmpiW(reinterpret_cast<LPCWSTR>(msg->lParam), L"ImmersiveColorSet") == 0;
}

}  // namespace velmora::shell
