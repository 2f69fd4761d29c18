/*
 * Sends synthetic keystrokes through SendInput, either a whole text or the Ctrl+V chord. Both
 * public methods hold the object's mutex from start to end, so two calls on it never interleave,
 * and they wait for held modifier keys before the first keystroke. They build INPUT records with
 * key_input and pass them to send, which reports an incomplete injection as a failure. A failure
 * ends the call at once, and text typed before it stays typed.
 */
#include "platform/win/win_keyboard.h"

#include <string>
#include <thread>
#include <vector>
#include <windows.h>

namespace tolvan::platform::win {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until no modifier key is held, up to `bound`. True when none is.
bool wait_for_modifiers_released(std::chrono::milliseconds bound)
{
    // The codes for Shift, Ctrl and Alt cover both sides of the keyboard. The Windows key has no
    // such common code, so its two keys are listed separately.
    static const int modifiers[] = {VK_SHIFT, VK_CONTROL, VK_MENU, VK_LWIN, VK_RWIN};
    const auto deadline = Clock::now() + bound;
    for (;;) {
        bool held = false;
        for (int vk : modifiers) {
            held = held || (GetAsyncKeyState(vk) & 0x8000) != 0;
        }
        if (!held) {
            return true;
        }
        // Tested after the keys, so even a bound of zero looks at them once.
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Unicode events pass 0 as vk and put the UTF-16 unit in scan; ordinary keys pass their code in vk
// and leave scan at 0.
INPUT key_input(WORD vk, WORD scan, DWORD flags)
{
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = scan;
    input.ki.dwFlags = flags;
    return input;
}

Outcome send(std::vector<INPUT>& inputs)
{
    if (inputs.empty()) {
        return Outcome::success();
    }
    const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (sent != inputs.size()) {
        // Blocked by a window of higher integrity (UIPI) or a secure desktop.
        return Outcome::failure("Windows refused the keystrokes (is an administrator window in front?)");
    }
    return Outcome::success();
}

} // namespace

Outcome WinKeyboardOutput::type_text(std::string_view utf8, std::chrono::milliseconds gap)
{
    std::lock_guard lock(mutex_);
    std::wstring text;
    if (!utf8.empty()) {
        // The first call measures and the second converts. Malformed input makes the first return
        // 0, so bad text is turned away before a key is sent.
        const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                             static_cast<int>(utf8.size()), nullptr, 0);
        if (size <= 0) {
            return Outcome::failure("cannot type: the text is not valid UTF-8");
        }
        text.resize(static_cast<std::size_t>(size));
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                            text.data(), size);
    }
    // A modifier the user still holds would combine with the keys sent, Alt with a Tab for
    // example.
    wait_for_modifiers_released(MODIFIER_WAIT);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        std::vector<INPUT> inputs;
        // The CR is skipped and the LF after it sends the Enter. A CR on its own falls through and
        // sends one itself.
        if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') {
            continue; // CR LF is one line break
        }
        if (c == L'\n' || c == L'\r' || c == L'\t') {
            const WORD vk = c == L'\t' ? VK_TAB : VK_RETURN;
            inputs.push_back(key_input(vk, 0, 0));
            inputs.push_back(key_input(vk, 0, KEYEVENTF_KEYUP));
        } else if (c < 0x20 || c == 0x7f) {
            continue; // other control characters have no keystroke
        } else {
            // A surrogate pair goes out as its two units, each pressed and released.
            const bool pair = c >= 0xd800 && c <= 0xdbff && i + 1 < text.size();
            inputs.push_back(key_input(0, c, KEYEVENTF_UNICODE));
            inputs.push_back(key_input(0, c, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
            if (pair) {
                // Advancing i here keeps the loop from sending the second unit again. U+1F600 is
                // D83D followed by DE00, so it makes four events in one batch.
                const wchar_t low = text[++i];
                inputs.push_back(key_input(0, low, KEYEVENTF_UNICODE));
                inputs.push_back(key_input(0, low, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
            }
        }
        if (auto sent = send(inputs); !sent) {
            return sent;
        }
        if (gap.count() > 0) {
            std::this_thread::sleep_for(gap);
        }
    }
    return Outcome::success();
}

Outcome WinKeyboardOutput::send_paste_chord()
{
    std::lock_guard lock(mutex_);
    wait_for_modifiers_released(MODIFIER_WAIT);
    const INPUT steps[4] = {key_input(VK_CONTROL, 0, 0), key_input('V', 0, 0),
                            key_input('V', 0, KEYEVENTF_KEYUP), key_input(VK_CONTROL, 0, KEYEVENTF_KEYUP)};
    for (int i = 0; i < 4; ++i) {
        std::vector<INPUT> one{steps[i]};
        if (auto sent = send(one); !sent) {
            // Never leave V or Ctrl held down.
            std::vector<INPUT> release;
            // The step that failed decides what is still down: at 1 it is Ctrl, at 2 V and Ctrl,
            // at 3 Ctrl. At 0 nothing is, so release stays empty and send has no work.
            if (i == 2) {
                release.push_back(steps[2]);
            }
            if (i > 0) {
                release.push_back(steps[3]);
            }
            // The result is dropped so that the caller learns of the first failure.
            send(release);
            return sent;
        }
        if (i < 3) {
            std::this_thread::sleep_for(CHORD_GAP);
        }
    }
    return Outcome::success();
}

} // namespace tolvan::platform::win
