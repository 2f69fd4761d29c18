#pragma once
// Synthetic typing and the paste chord on X11 through the XTest extension.
//
// Characters that have a key on the current layout are typed with that key, at
// its first level or its second with Shift held. Every other character is typed
// on a spare key (a keycode the layout leaves empty) that is given the
// character's key symbol for the time of the typing. All spare keys a stretch
// of text needs are remapped in one batch before the first keystroke and put
// back after the last, with a pause on each side: every mapping change makes
// every X client fetch the keyboard map again, asynchronously, and a key that
// is remapped again before the focused application has caught up arrives as
// the wrong character or as none. Caps Lock, when on, is released for the
// time of the typing (it would change the case of the letters) and locked
// again afterwards.
//
// Threads: any thread but the user-interface thread; each call opens its own
// display connection and calls are serialised, so two calls never interleave.

#include "platform/keyboard_output.h"

#include <chrono>
#include <mutex>

namespace tolvan::platform::x11 {

class X11KeyboardOutput : public KeyboardOutput
{
public:
    // How long keys the user still holds (modifiers) are waited for before
    // synthetic keystrokes go out.
    static constexpr std::chrono::milliseconds MODIFIER_WAIT{1000};
    // Time between the events of the paste chord.
    static constexpr std::chrono::milliseconds CHORD_GAP{5};
    // Time for the clients to fetch the keyboard map after spare keys were
    // remapped, and after the last keystroke on them before they are put back.
    static constexpr std::chrono::milliseconds REMAP_SETTLE{50};
    static constexpr std::chrono::milliseconds RESTORE_SETTLE{200};

    Outcome type_text(std::string_view utf8, std::chrono::milliseconds gap) override;
    Outcome send_paste_chord() override;

private:
    std::mutex mutex_;
};

} // namespace tolvan::platform::x11
