#pragma once
// Finding the windows of another process on the test session's X server, for
// tests that watch the real program from outside (its pill, its tray icon).

#include <functional>
#include <optional>
#include <string>

struct _XDisplay; // Xlib's Display; its header stays out of test code, its macros clash with GoogleTest

namespace tolvan::test {

using XWindow = unsigned long; // an X window id

// One window property as raw bytes (32-bit items as longs), or nothing.
std::optional<std::string>
window_property(_XDisplay* display, XWindow window, const char* name, unsigned long type);

// The first viewable window of process `pid` (by _NET_WM_PID) for which
// `wanted` holds, or 0. Windows that vanish during the search are skipped.
XWindow find_process_window(_XDisplay* display, long long pid, const std::function<bool(XWindow)>& wanted);

// Whether a window's _NET_WM_WINDOW_TYPE names `type_name`.
std::function<bool(XWindow)> window_type_is(_XDisplay* display, const char* type_name);

// A window's title (_NET_WM_NAME, UTF-8).
std::string window_title(_XDisplay* display, XWindow window);

} // namespace tolvan::test
