#include "platform/linux/x11_display.h"

#include <cstdlib>
#include <mutex>

namespace tolvan::platform::x11 {

Display* open_display(std::string* error)
{
    // Several threads hold connections of their own; Xlib must know before the first call.
    static std::once_flag threads;
    std::call_once(threads, [] { XInitThreads(); });

    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        if (error != nullptr) {
            *error = "no X display (DISPLAY is not set)";
        }
        return nullptr;
    }
    Display* display = XOpenDisplay(name);
    if (display == nullptr && error != nullptr) {
        *error = std::string("cannot connect to the X display ") + name;
    }
    return display;
}

} // namespace tolvan::platform::x11
