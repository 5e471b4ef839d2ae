// The program's start: single instance, application object, window, exit status.
#pragma once

namespace velmora::shell {

// Exit statuses: 0 after a normal end or when another copy was brought forward, 1 when
// the window or its scene cannot be created.
int runShell(int argc, char** argv);

// Before the application object: a software scene graph needs no OpenGL, so the
// platform is told not to load a GL driver for nothing (on Mesa, llvmpipe's tens of MiB).
void prepareGraphics();

// The CJK-capable UI font of the platform, when installed.
void chooseUiFont();

}  // namespace velmora::shell
