#pragma once
// Global keyboard and mouse observation: every key and button event of the
// user's desktop, reported without blocking or swallowing any of them, so the
// bound key also reaches the application under it.
//
// Event names are those the push-to-talk binding stores after "key:" or
// "mouse:":
//   keys:    lower-case English words separated by single blanks, with "left "
//            or "right " in front where the two keys differ. At least "right
//            ctrl", "left ctrl", "right alt", "left alt", "right shift", "left
//            shift", "caps lock", "space", "f9"; the rest of the keyboard
//            likewise ("a", "1", "enter", "page down", "f12", ...).
//   buttons: "left", "right", "middle", "x" (fourth button), "x2" (fifth).
// Event types are "down" and "up". A key held down may be reported by repeated
// "down" events (auto-repeat); the receiver ignores those it does not need.
// Pointer moves and wheel turns, where reported at all, come as a MouseEvent
// with an empty type and an empty button.
//
// Threads: the handlers run on the hook's own thread(s) (one for both, or one
// for keys and one for the mouse), never on the thread that called start().
// Key events arrive one at a time in the order they happened, and so do mouse
// events. A handler must return quickly: it only tests flags and starts work
// elsewhere. Handlers may call stop() only from another thread.
//
// Ownership: the caller owns the hook object; the hook keeps copies of the
// handlers until stop() returns. After stop() returns no handler runs any more.

#include "platform/outcome.h"

#include <functional>
#include <string>

namespace tolvan::platform {

struct KeyEvent
{
    std::string type; // "down" or "up"
    std::string name; // "right ctrl", "f9", ...
};

struct MouseEvent
{
    std::string type;   // "down", "up", another report (a double click), or empty for moves and wheel turns
    std::string button; // "left", "right", "middle", "x", "x2", or empty for moves and wheel turns
};

class InputHook
{
public:
    using KeyHandler = std::function<void(const KeyEvent&)>;
    using MouseHandler = std::function<void(const MouseEvent&)>;

    virtual ~InputHook() = default;

    // Installs the global hooks. Either handler may be empty (those events are
    // then not reported). Fails when the desktop cannot be observed (no display
    // server, the input extension missing). Calling start() while started
    // replaces the handlers.
    virtual Outcome start(KeyHandler on_key, MouseHandler on_mouse) = 0;

    // Removes the hooks and joins their threads. Harmless when not started.
    virtual void stop() = 0;
};

} // namespace tolvan::platform
