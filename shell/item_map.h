// For end-to-end tests of test builds: keeps a file listing where each named, visible item
// of the window's scene is, so a test that drives the window with real input events knows
// where to click, and what the items show.
#pragma once

#include <QString>

class QQuickWindow;

namespace velmora::shell {

// Rewrites `path` (JSON: {"window":[w,h],"items":{name:{"x","y","w","h","text"?}}}) a few
// times a second while the scene changes.
void keepItemMap(QQuickWindow* window, const QString& path);

}  // namespace velmora::shell
