#pragma once
// Helpers for tests that drive the real X desktop of the test session.
//
// DesktopLock: the keyboard focus and the key state are one per display, so
// tests that type, press keys or own the clipboard take this lock (a file
// lock shared by every process of the session) for their whole run.
//
// XTestDriver: presses and releases keys and buttons as a user would, through
// a display connection of its own.

#include <string>
#include <vector>

struct _XDisplay; // Xlib's Display; its header stays out of test code, its macros clash with GoogleTest

namespace tolvan::test {

class DesktopLock
{
public:
    DesktopLock();
    ~DesktopLock();
    DesktopLock(const DesktopLock&) = delete;
    DesktopLock& operator=(const DesktopLock&) = delete;

private:
    int fd_ = -1;
};

class XTestDriver
{
public:
    XTestDriver(); // fails the test (ADD_FAILURE) when there is no display
    ~XTestDriver();
    XTestDriver(const XTestDriver&) = delete;
    XTestDriver& operator=(const XTestDriver&) = delete;

    bool ok() const { return display_ != nullptr; }
    _XDisplay* display() const { return display_; }

    // `keysym` is an X key symbol name: "Control_R", "F9", "a", "space".
    void key(const std::string& keysym, bool down);
    void tap(const std::string& keysym);
    void button(int button, bool down);
    void move_pointer(int x, int y);
    void sync();
    // Whether Caps Lock is on (its state persists in the server between tests).
    bool caps_lock_on();
    // Turns Caps Lock off if it is on.
    void caps_lock_off();
    // The whole keyboard map (every keycode's symbols), to compare before and after.
    std::vector<unsigned long> keyboard_map();

private:
    _XDisplay* display_ = nullptr;
};

} // namespace tolvan::test
