/*
 * Finds and describes windows of other processes by asking the X server. The search goes depth
 * first from the root window and takes the first window that passes the process, visibility and
 * caller's tests; window_type_is builds one such test. Property reads all go through one function
 * that returns raw bytes, which the callers take apart as longs or use as text. The search sets
 * Xlib's error handler, which is shared by the whole process and stays set afterwards.
 */
#include "platform/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tolvan::test {

namespace {

// Windows of other processes come and go while we walk the tree; a query on
// one that just vanished is not an error here.
int ignore_x_errors(Display*, XErrorEvent*)
{
    // Xlib ignores this value. Returning at all is what counts, since the default handler would
    // end the process; the failed call then reports through its own result.
    return 0;
}

// A missing or too short property reads as 0, which matches no real process id.
unsigned long first_long(const std::optional<std::string>& bytes)
{
    return bytes && bytes->size() >= sizeof(long) ? *reinterpret_cast<const unsigned long*>(bytes->data())
                                                  : 0;
}

} // namespace

std::optional<std::string>
window_property(Display* display, XWindow window, const char* name, unsigned long type)
{
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom atom = XInternAtom(display, name, False);
    // The length counts 32-bit units, so at most 16384 bytes are read.
    if (XGetWindowProperty(display, window, atom, 0, 4096, False, type, &actual, &format, &count, &after,
                           &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> value;
    if (actual != 0) {
        // Xlib hands out 32-bit items as longs, so on a 64-bit system two atoms take 16 bytes.
        const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        value = std::string(reinterpret_cast<const char*>(data), count * unit);
    }
    XFree(data);
    return value;
}

XWindow find_process_window(Display* display, long long pid, const std::function<bool(XWindow)>& wanted)
{
    XSetErrorHandler(ignore_x_errors);
    std::function<Window(Window)> walk = [&](Window w) -> Window {
        XWindowAttributes attributes;
        // The process id is compared first, so `wanted` is asked only about viewable windows of
        // that process.
        if (first_long(window_property(display, w, "_NET_WM_PID", XA_CARDINAL)) ==
                static_cast<unsigned long>(pid) &&
            XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable &&
            wanted(w)) {
            return w;
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        Window found = 0;
        if (XQueryTree(display, w, &root, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n && found == 0; ++i) {
                found = walk(children[i]);
            }
            if (children) {
                XFree(children);
            }
        }
        return found;
    };
    return walk(DefaultRootWindow(display));
}

std::function<bool(XWindow)> window_type_is(Display* display, const char* type_name)
{
    const Atom type = XInternAtom(display, type_name, False);
    return [display, type](XWindow w) {
        const std::string types = window_property(display, w, "_NET_WM_WINDOW_TYPE", XA_ATOM).value_or("");
        // A window may list several types, one atom per long; any of them may match.
        for (std::size_t at = 0; at + sizeof(long) <= types.size(); at += sizeof(long)) {
            if (*reinterpret_cast<const unsigned long*>(types.data() + at) == type) {
                return true;
            }
        }
        return false;
    };
}

std::string window_title(Display* display, XWindow window)
{
    return window_property(display, window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False))
        .value_or("");
}

} // namespace tolvan::test
