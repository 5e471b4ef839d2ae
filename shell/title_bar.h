// The window frame follows the system's app theme where the platform draws a title bar we
// can tint (Windows 10 and later); elsewhere this does nothing.
#pragma once

class QWindow;

namespace velmora::shell {

// Reads the user's app theme and switches the title bar to dark exactly when it says
// dark; a value that cannot be read leaves the frame as it is.
void applyTitleBarTheme(QWindow* window);

// Whether a native window message says the theme or colourisation changed.
bool isThemeChangeMessage(const void* message);

}  // namespace velmora::shell
