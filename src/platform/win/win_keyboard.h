#pragma once
// Synthetic typing and the paste chord on Windows through SendInput.
//
// Every character goes out as Unicode input (KEYEVENTF_UNICODE, one UTF-16
// unit per event, a surrogate pair as two), so characters the active layout
// has no key for are typed as well; line breaks and tabs use their keys.
//
// Threads: any thread but the user-interface thread; calls are serialised.

#include "platform/keyboard_output.h"

#include <chrono>
#include <mutex>

namespace tolvan::platform::win {

class WinKeyboardOutput : public KeyboardOutput
{
public:
    // How long keys the user still holds (modifiers) are waited for.
    static constexpr std::chrono::milliseconds MODIFIER_WAIT{1000};
    // Time between the events of the paste chord.
    static constexpr std::chrono::milliseconds CHORD_GAP{5};

    Outcome type_text(std::string_view utf8, std::chrono::milliseconds gap) override;
    Outcome send_paste_chord() override;

private:
    std::mutex mutex_;
};

} // namespace tolvan::platform::win
