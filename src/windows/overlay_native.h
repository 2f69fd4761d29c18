#pragma once
// What the window system needs beyond Qt's window flags to keep the pill from
// ever taking the keyboard focus. One implementation per window system.

class QWidget;

namespace tolvan::overlay {

// Marks the pill's native window (created by this call when needed) as a
// window that the window manager never focuses. Call before the first show, on
// the user-interface thread. Does nothing where no native window system runs.
void _keep_from_focus(QWidget& window);

} // namespace tolvan::overlay
