/*
 * Maps X key symbols and pointer button numbers to the names that key and mouse events carry.
 * key_name goes from the specific to the general: the table of special names, then ranges where
 * the name is computed from the symbol, then X's own name, and last the bare number. The functions
 * keep no state apart from the table, which is built once and then only read.
 */
#include "platform/linux/x11_key_names.h"

#include <QChar>
#include <QString>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <cctype>
#include <unordered_map>

namespace tolvan::platform::x11 {
namespace {

// Built on the first call; C++ makes that initialisation safe when several threads arrive
// together. Different symbols may share a name, as both Tab symbols do, so a name does not lead
// back to one symbol.
const std::unordered_map<unsigned long, const char*>& special_names()
{
    static const std::unordered_map<unsigned long, const char*> names = {
        {XK_Control_L, "left ctrl"},
        {XK_Control_R, "right ctrl"},
        {XK_Alt_L, "left alt"},
        {XK_Alt_R, "right alt"},
        // AltGr layouts put this on the right Alt key; the key keeps its name.
        {XK_ISO_Level3_Shift, "right alt"},
        {XK_Shift_L, "left shift"},
        {XK_Shift_R, "right shift"},
        {XK_Super_L, "left windows"},
        {XK_Super_R, "right windows"},
        {XK_Meta_L, "left meta"},
        {XK_Meta_R, "right meta"},
        {XK_Hyper_L, "left hyper"},
        {XK_Hyper_R, "right hyper"},
        {XK_Caps_Lock, "caps lock"},
        {XK_Shift_Lock, "shift lock"},
        {XK_Num_Lock, "num lock"},
        {XK_Scroll_Lock, "scroll lock"},
        {XK_space, "space"},
        {XK_Return, "enter"},
        {XK_BackSpace, "backspace"},
        {XK_Tab, "tab"},
        {XK_ISO_Left_Tab, "tab"},
        {XK_Escape, "esc"},
        {XK_Delete, "delete"},
        {XK_Insert, "insert"},
        {XK_Home, "home"},
        {XK_End, "end"},
        {XK_Prior, "page up"},
        {XK_Next, "page down"},
        {XK_Left, "left"},
        {XK_Right, "right"},
        {XK_Up, "up"},
        {XK_Down, "down"},
        {XK_Print, "print screen"},
        {XK_Sys_Req, "sys req"},
        {XK_Pause, "pause"},
        {XK_Break, "break"},
        {XK_Menu, "menu"},
        {XK_Multi_key, "compose"},
        // The keypad by its keys, whatever Num Lock makes of them.
        {XK_KP_Enter, "keypad enter"},
        {XK_KP_Add, "keypad plus"},
        {XK_KP_Subtract, "keypad minus"},
        {XK_KP_Multiply, "keypad multiply"},
        {XK_KP_Divide, "keypad divide"},
        {XK_KP_Decimal, "keypad decimal"},
        {XK_KP_Separator, "keypad separator"},
        {XK_KP_Equal, "keypad equal"},
        {XK_KP_Delete, "keypad decimal"},
        {XK_KP_Insert, "keypad 0"},
        {XK_KP_End, "keypad 1"},
        {XK_KP_Down, "keypad 2"},
        {XK_KP_Next, "keypad 3"},
        {XK_KP_Left, "keypad 4"},
        {XK_KP_Begin, "keypad 5"},
        {XK_KP_Right, "keypad 6"},
        {XK_KP_Home, "keypad 7"},
        {XK_KP_Up, "keypad 8"},
        {XK_KP_Prior, "keypad 9"},
    };
    return names;
}

std::string lower_character(char32_t code_point)
{
    const char32_t lower = QChar::toLower(static_cast<char32_t>(code_point));
    // Goes through UTF-32 because a code point above U+FFFF does not fit one QChar. For example
    // 0xc9 becomes 0xe9, returned as the two UTF-8 bytes of "é".
    return QString::fromUcs4(&lower, 1).toStdString();
}

} // namespace

std::string key_name(unsigned long keysym)
{
    if (keysym == NoSymbol) {
        return {};
    }
    const auto& names = special_names();
    // Must stand before the XKeysymToString fallback, which would name XK_Control_L "control l"
    // where bindings expect "left ctrl".
    if (auto it = names.find(keysym); it != names.end()) {
        return it->second;
    }
    if (keysym >= XK_F1 && keysym <= XK_F35) {
        // The function key symbols are consecutive: XK_F9 lies 8 above XK_F1, and 8 + 1 gives
        // "f9".
        return "f" + std::to_string(keysym - XK_F1 + 1);
    }
    // The digit symbols give the same names as their counterparts in the table, so XK_KP_7 and
    // XK_KP_Home are both "keypad 7".
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9) {
        return "keypad " + std::to_string(keysym - XK_KP_0);
    }
    // In this range the symbol equals the ASCII code, so 0x41 ("A") gives "a". The blank, 0x20, is
    // left out because the table calls it "space".
    if (keysym > 0x20 && keysym < 0x7f) {
        return std::string(1, static_cast<char>(std::tolower(static_cast<int>(keysym))));
    }
    // The upper half of Latin-1, where the symbol again equals the code point; the no-break space
    // at 0xa0 is left out.
    if (keysym > 0xa0 && keysym <= 0xff) {
        return lower_character(static_cast<char32_t>(keysym));
    }
    // Unicode key symbols: 0x01000000 plus the code point.
    if (keysym >= 0x01000100 && keysym <= 0x0110ffff) {
        return lower_character(static_cast<char32_t>(keysym - 0x01000000));
    }
    const char* x_name = XKeysymToString(keysym);
    if (x_name == nullptr) {
        // Even a symbol unknown to Xlib gets a distinct name, so such a key can still be told from
        // others.
        return "key " + std::to_string(keysym);
    }
    std::string name;
    for (const char* c = x_name; *c != '\0'; ++c) {
        // "dead_acute" becomes "dead acute". The cast to unsigned char is needed because tolower
        // is undefined for negative values.
        name += *c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    return name;
}

std::string button_name(int button)
{
    switch (button) {
    case 1:
        return "left";
    case 2:
        return "middle";
    case 3:
        return "right";
    case 8:
        return "x";
    case 9:
        return "x2";
    default:
        break;
    }
    // X sends a wheel turn as a press and release of these buttons; the empty name makes the hook
    // pass over both.
    if (button >= 4 && button <= 7) {
        return {};
    }
    return "button " + std::to_string(button);
}

} // namespace tolvan::platform::x11
