#pragma once
// Synthetic keyboard input into whatever application has the keyboard focus.
//
// Threads: any thread except the user-interface thread (the calls block for as
// long as the keystrokes take). Calls from two threads are serialised by the
// implementation, so the keystrokes of two calls never interleave.
//
// Ownership: the caller owns the object; it keeps no reference to the text.

#include "platform/outcome.h"

#include <chrono>
#include <string_view>

namespace tolvan::platform {

class KeyboardOutput
{
public:
    virtual ~KeyboardOutput() = default;

    // Types UTF-8 text one character (code point) after another, waiting `gap`
    // after each keystroke. Characters that have no key on the active layout
    // are typed too (the implementation maps them to a spare key or sends them
    // as Unicode input). Keys the user still holds (modifiers) are waited for,
    // up to a short bound, so the characters come out unmodified.
    virtual Outcome type_text(std::string_view utf8, std::chrono::milliseconds gap) = 0;

    // The paste chord: press Ctrl, press V, release V, release Ctrl. Other
    // modifiers the user still holds are waited for first, up to a short bound,
    // so the chord is not sent as Ctrl+Shift+V.
    virtual Outcome send_paste_chord() = 0;
};

} // namespace tolvan::platform
