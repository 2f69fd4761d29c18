/*
 * Turns Windows virtual-key codes and mouse messages into the text that input events carry.
 * key_name tries its sources in a fixed order: the table in special_name, the ranges for letters,
 * digits, function keys and the keypad, then the character on the active layout, and last the bare
 * code number. The message functions are plain switches in which an empty string means there is
 * nothing to report. No state is kept between calls.
 */
#include "platform/win/win_key_names.h"

#include <cwctype>
#include <windows.h>

namespace tolvan::platform::win {
namespace {

// Returns null for a code the table does not hold, which sends key_name on to its range checks.
// The results are string literals, so nobody has to free them.
const char* special_name(unsigned vk, bool extended)
{
    switch (vk) {
    case VK_LCONTROL:
        return "left ctrl";
    case VK_RCONTROL:
        return "right ctrl";
    case VK_CONTROL:
        return "ctrl";
    case VK_LMENU:
        return "left alt";
    case VK_RMENU:
        return "right alt";
    case VK_MENU:
        return "alt";
    case VK_LSHIFT:
        return "left shift";
    case VK_RSHIFT:
        return "right shift";
    case VK_SHIFT:
        return "shift";
    case VK_LWIN:
        return "left windows";
    case VK_RWIN:
        return "right windows";
    case VK_CAPITAL:
        return "caps lock";
    case VK_NUMLOCK:
        return "num lock";
    case VK_SCROLL:
        return "scroll lock";
    case VK_SPACE:
        return "space";
    // Both Enter keys share this code, so the extended flag alone tells them apart.
    case VK_RETURN:
        return extended ? "keypad enter" : "enter";
    case VK_BACK:
        return "backspace";
    case VK_TAB:
        return "tab";
    case VK_ESCAPE:
        return "esc";
    case VK_DELETE:
        return "delete";
    case VK_INSERT:
        return "insert";
    case VK_HOME:
        return "home";
    case VK_END:
        return "end";
    case VK_PRIOR:
        return "page up";
    case VK_NEXT:
        return "page down";
    case VK_LEFT:
        return "left";
    case VK_RIGHT:
        return "right";
    case VK_UP:
        return "up";
    case VK_DOWN:
        return "down";
    case VK_SNAPSHOT:
        return "print screen";
    case VK_PAUSE:
        return "pause";
    case VK_CANCEL:
        return "break";
    case VK_APPS:
        return "menu";
    case VK_ADD:
        return "keypad plus";
    case VK_SUBTRACT:
        return "keypad minus";
    case VK_MULTIPLY:
        return "keypad multiply";
    case VK_DIVIDE:
        return "keypad divide";
    case VK_DECIMAL:
        return "keypad decimal";
    case VK_SEPARATOR:
        return "keypad separator";
    case VK_VOLUME_MUTE:
        return "volume mute";
    case VK_VOLUME_DOWN:
        return "volume down";
    case VK_VOLUME_UP:
        return "volume up";
    case VK_MEDIA_NEXT_TRACK:
        return "next track";
    case VK_MEDIA_PREV_TRACK:
        return "previous track";
    case VK_MEDIA_STOP:
        return "stop media";
    case VK_MEDIA_PLAY_PAUSE:
        return "play/pause media";
    default:
        return nullptr;
    }
}

std::string utf8_of(wchar_t c)
{
    char out[8] = {};
    // One UTF-16 unit takes at most three bytes in UTF-8, so the buffer is large enough. With an
    // input length of 1 no terminator is counted in n, and a failure gives 0 and so an empty
    // string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, &c, 1, out, sizeof(out), nullptr, nullptr);
    return std::string(out, n > 0 ? static_cast<std::size_t>(n) : 0);
}

} // namespace

std::string key_name(unsigned vk, bool extended)
{
    if (vk == VK_PACKET || vk == 0) {
        return {};
    }
    if (const char* name = special_name(vk, extended)) {
        return name;
    }
    // Letter codes equal the upper-case ASCII letters: for C, 67 - 65 + 97 is 99, which is c.
    if (vk >= 'A' && vk <= 'Z') {
        return std::string(1, static_cast<char>(vk - 'A' + 'a'));
    }
    if (vk >= '0' && vk <= '9') {
        return std::string(1, static_cast<char>(vk));
    }
    // The function-key codes are consecutive, so VK_F5 lies 4 above VK_F1 and gives f5.
    if (vk >= VK_F1 && vk <= VK_F24) {
        return "f" + std::to_string(vk - VK_F1 + 1);
    }
    // These codes arrive with Num Lock on. With it off, the keypad's 7 comes as VK_HOME and the
    // table has already named it home.
    if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) {
        return "keypad " + std::to_string(vk - VK_NUMPAD0);
    }
    // Punctuation keys: their character on the active layout, without Shift.
    const UINT character = MapVirtualKeyW(vk, MAPVK_VK_TO_CHAR) & 0x7fffu;
    // MapVirtualKeyW marks a dead key in its top bit, which the mask has removed, so such a key is
    // named by its accent character. A result of 0 means no character; control characters and the
    // space are passed over too.
    if (character > 0x20) {
        return utf8_of(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(character))));
    }
    // The decimal code still tells such keys from one another.
    return "key " + std::to_string(vk);
}

std::string button_name(unsigned message, unsigned xbutton)
{
    switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
        return "left";
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
        return "right";
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
        return "middle";
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
        return xbutton == XBUTTON2 ? "x2" : "x";
    default:
        return {};
    }
}

std::string key_event_type(unsigned message)
{
    switch (message) {
    case WM_KEYDOWN:
    // Keys pressed while Alt is held come as WM_SYSKEYDOWN, so without this case those presses
    // would be lost.
    case WM_SYSKEYDOWN:
        return "down";
    case WM_KEYUP:
    case WM_SYSKEYUP:
        return "up";
    default:
        return {};
    }
}

std::string button_event_type(unsigned message)
{
    switch (message) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_XBUTTONDOWN:
        return "down";
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
    case WM_XBUTTONUP:
        return "up";
    default:
        return {};
    }
}

} // namespace tolvan::platform::win
