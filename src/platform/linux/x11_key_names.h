#pragma once
// The names the X11 input hook gives keys and mouse buttons, the same names the
// push-to-talk binding stores: lower-case words, "left "/"right " where the
// keyboard has two of a key. Pure functions of the key symbol at the key's
// first level (so Shift or Caps Lock never change a key's name), usable from
// any thread.

#include <string>

namespace tolvan::platform::x11 {

// The name of the key whose first-level key symbol is `keysym` (an X KeySym).
// Letters and digits are themselves ("a", "7"), printable punctuation is its
// character (";"), other characters of the layout are their UTF-8 text in
// lower case ("é"), the keypad is "keypad " plus the key ("keypad 5", "keypad
// enter"), and special keys have words ("enter", "page down", "f9", "right
// ctrl"). AltGr (ISO_Level3_Shift) is "right alt", the key it sits on. A key
// symbol without a name of its own gives its X name in lower case with
// underscores as blanks ("xf86audiomute"). Empty for NoSymbol.
std::string key_name(unsigned long keysym);

// The name of X pointer button `button`: 1 "left", 2 "middle", 3 "right",
// 8 "x", 9 "x2", higher ones "button 10" and so on. Empty for 4 to 7, the
// wheel, which the hook does not report as buttons.
std::string button_name(int button);

} // namespace tolvan::platform::x11
