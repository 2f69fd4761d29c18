#include "windows/overlay_native.h"

#include <QWidget>

#include <windows.h>

namespace tolvan::overlay {

void _keep_from_focus(QWidget& window)
{
    // A tool window (no taskbar button) that a click never activates.
    const auto hwnd = reinterpret_cast<HWND>(window.winId());
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, style | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
}

} // namespace tolvan::overlay
