/*
 * Leaves the frame untouched and reports no message as a theme change.
 */
#include "shell/title_bar.h"

namespace velmora::shell {

void applyTitleBarTheme(QWindow*) {}

bool isThemeChangeMessage(const void*) { return false; }

}  // namespace velmora::shell
