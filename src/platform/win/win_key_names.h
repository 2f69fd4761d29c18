#pragma once
// The names the Windows input hook gives keys and mouse buttons, the same names
// the push-to-talk binding stores (and the X11 hook gives): lower-case words,
// "left "/"right " where the keyboard has two of a key. Pure functions, any
// thread.

#include <string>

namespace tolvan::platform::win {

// The name of the key with virtual-key code `vk` as a low-level keyboard hook
// reports it (VK_LCONTROL / VK_RCONTROL and the like already tell left from
// right). `extended` is the hook's LLKHF_EXTENDED flag: it tells the keypad's
// Enter from the main one. Letters and digits are themselves ("a", "7"), the
// punctuation keys their unshifted character on the active layout (";"), the
// keypad "keypad " plus the key. Empty for keys without a name (VK_PACKET,
// our own Unicode keystrokes).
std::string key_name(unsigned vk, bool extended);

// "left", "right", "middle", "x" (XBUTTON1), "x2" (XBUTTON2) for the
// WM_*BUTTON* messages of a low-level mouse hook; `xbutton` is the XBUTTON1/2
// word of the event. Empty for any other message.
std::string button_name(unsigned message, unsigned xbutton);

// "down", "up", or empty for the messages a low-level hook passes.
std::string key_event_type(unsigned message);
std::string button_event_type(unsigned message);

} // namespace tolvan::platform::win
