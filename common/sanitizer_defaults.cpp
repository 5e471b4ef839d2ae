// Linked into every target of a sanitizer build (cmake/VelmoraFlags.cmake): the reviewed list
// of allocations that the leak checker reports at exit but that are not leaks, and the
// options every run wants. The sanitizer runtimes call these by name.

// OpenSSL's per-thread error queue (and the error data strings hanging off it) and its
// per-thread random generators, on threads
// still running at exit: event loops and resolver threads are detached and never joined,
// so OpenSSL's thread-exit cleanup never runs for them. Qt's process-wide caches (image
// readers and the SVG reader's images, the QML pixmap cache and its textures, the raster
// engine's path buffers, the font database
// and fontconfig's, the QML type registry) are released only
// when Qt unloads, after the checker ran. Libraries that only Qt's platform code calls, never
// ours, keep buffers for the life of the process: libdbus's message and connection data (Qt
// never shuts the library down) and the GL dispatch and DRI3 state of the graphics stack.
// Matched by library name, since they are built without frame pointers. The QML engine's
// object cycles (bindings, captured properties, compiled imports and the items they hold) are
// never freed at exit either; with two-frame stacks the allocating frame is inside the Qt
// library, so Qt's own libraries are matched by name too. A leak of our own objects is still
// reported: its allocating frame is ours, and only what hangs off it may be Qt's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:ERR_clear_error\n"
         "leak:ERR_get_error\n"
         "leak:ERR_peek_error\n"
         "leak:ERR_new\n"
         "leak:ERR_vset_error\n"
         "leak:ERR_set_debug\n"
         "leak:ERR_add_error_vdata\n"
         "leak:RAND_get0_public\n"
         "leak:RAND_get0_private\n"
         "leak:QImageReader\n"
         "leak:libqsvg.so\n"
         "leak:QRasterPaintEngine\n"
         "leak:QQuickPixmap\n"
         "leak:QSGRenderContext::textureForFactory\n"
         "leak:QFontDatabase\n"
         "leak:QQmlMetaType\n"
         "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libGLdispatch.so\n"
         "leak:libxcb-dri3.so\n"
         "leak:libQt6Qml.so\n"
         "leak:libQt6Quick.so\n"
         "leak:libQt6Gui.so\n"
         "leak:libQt6Core.so\n";
}

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }

// Shared libraries stay loaded for the life of a sanitizer run: the graphics stack unloads
// its drivers before the leak check runs, and a frame in an unloaded library has no name
// left to match a suppression against. Only this build's executables define it.
extern "C" int dlclose(void*) { return 0; }
