// The end of the user's session (log-off, shutdown) and the closing of the daemon's
// console reach the daemon as events that do not wait for an orderly exit: `onEnd` runs
// on the thread that delivers them and must have finished its work when it returns.
#pragma once

#include <functional>
#include <string_view>

namespace velmora::core::sys {

// The class of the hidden window that receives the session-end messages on Windows.
inline constexpr std::wstring_view kSessionWindowClass = L"VelmoraCoreSessionWindow";

// Installs the handlers once per process (later calls replace `onEnd`). Windows: console
// close, log-off and shutdown events, and WM_QUERYENDSESSION / WM_ENDSESSION on a hidden
// window. Elsewhere nothing: those endings arrive as signals.
void watchSessionEnd(std::function<void()> onEnd);

}  // namespace velmora::core::sys
