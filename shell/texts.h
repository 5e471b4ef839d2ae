// The shell's user-facing texts.
#pragma once

namespace velmora::shell::texts {

// A second copy on Windows also searches for this exact title, so the window must carry it
// unchanged.
inline constexpr char16_t kWindowTitle[] = u"Velmora加速";
// The two tips also serve as the disabled status line at the top of the tray menu.
inline constexpr char16_t kTipConnected[] = u"● 加速保护中";
inline constexpr char16_t kTipDisconnected[] = u"○ Velmora加速 · 未连接";
inline constexpr char16_t kMenuDisconnect[] = u"断开加速";
inline constexpr char16_t kMenuConnect[] = u"一键开启加速";
inline constexpr char16_t kMenuOpen[] = u"打开主窗口";
inline constexpr char16_t kMenuQuit[] = u"退出Velmora加速";
inline constexpr char16_t kBalloonTitle[] = u"Velmora加速";
inline constexpr char16_t kBalloonText[] = u"已最小化到系统托盘继续后台加速，点击右下角托盘图标可随时恢复主窗口";

}  // namespace velmora::shell::texts
