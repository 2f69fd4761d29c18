#pragma once
// Opening a display connection of our own, for the pieces that talk to the X
// server off the user-interface thread (the input hook, synthetic typing).

#include <X11/Xlib.h>
#include <memory>
#include <string>

namespace tolvan::platform::x11 {

// Opens a new connection to the display named by DISPLAY. On failure returns
// null and sets `error` to a sentence a user can act on. Any thread.
Display* open_display(std::string* error);

struct DisplayCloser
{
    void operator()(Display* display) const
    {
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

} // namespace tolvan::platform::x11
