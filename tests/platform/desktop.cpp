/*
 * Gives desktop tests exclusive use of one X display and lets them inject input into it. The lock
 * is a file lock whose name contains the display, so processes on different displays do not wait
 * for each other. The driver sends synthetic events through XTest on its own connection; they are
 * flushed but not waited for, so a caller that depends on their effect calls sync() first. Its
 * methods use the connection unchecked, so ok() must hold before they are called.
 */
#include "platform/desktop.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace tolvan::test {

DesktopLock::DesktopLock()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* display = std::getenv("DISPLAY");
    std::string path = std::string(runtime != nullptr && *runtime != '\0' ? runtime : "/tmp") +
                       "/tolvan-desktop-" + (display != nullptr ? display : "none") + ".lock";
    // O_CLOEXEC keeps programs started by a test from inheriting the descriptor, which would hold
    // the lock after this object is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Waits without limit for the current holder. flock belongs to the open file, so a second
    // DesktopLock in the same process would block on the first.
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << path;
    }
}

DesktopLock::~DesktopLock()
{
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

XTestDriver::XTestDriver()
{
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) {
        ADD_FAILURE() << "no X display; run the tests through scripts/desktop-session";
    }
}

XTestDriver::~XTestDriver()
{
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

void XTestDriver::key(const std::string& keysym, bool down)
{
    const KeySym sym = XStringToKeysym(keysym.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
    // Zero covers both an unknown name and a symbol that no key produces. ASSERT_NE leaves only
    // this function, so the caller carries on.
    ASSERT_NE(code, 0) << "no key for " << keysym;
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XFlush(display_);
}

void XTestDriver::tap(const std::string& keysym)
{
    key(keysym, true);
    key(keysym, false);
}

void XTestDriver::button(int number, bool down)
{
    XTestFakeButtonEvent(display_, static_cast<unsigned>(number), down ? True : False, CurrentTime);
    XFlush(display_);
}

void XTestDriver::move_pointer(int x, int y)
{
    // Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
}

void XTestDriver::sync()
{
    XSync(display_, False);
}

bool XTestDriver::caps_lock_on()
{
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    // Reads the locked modifiers, so a Caps Lock key that is merely held down does not count.
    return (state.locked_mods & LockMask) != 0;
}

void XTestDriver::caps_lock_off()
{
    // A tap toggles the lock, so tapping without this check would turn it on.
    if (caps_lock_on()) {
        tap("Caps_Lock");
        sync();
    }
}

std::vector<unsigned long> XTestDriver::keyboard_map()
{
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display_, &min, &max);
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<unsigned long> map;
    if (syms != nullptr) {
        // The symbols lie in one block, per entries for each keycode: keycodes 8 to 255 with 7
        // each give 248 * 7 = 1736 values.
        map.assign(syms, syms + (max - min + 1) * per);
        XFree(syms);
    }
    return map;
}

} // namespace tolvan::test
