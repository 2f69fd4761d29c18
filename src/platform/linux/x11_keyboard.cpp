/*
 * Types text and sends Ctrl+V as synthetic key events through XTest, over a display connection
 * opened for each call. type_text decodes the text and plans a Stroke per character against a
 * Layout snapshot before it presses anything, so text that cannot be typed fails without a partial
 * result. Characters without a key are placed on unused keycodes for a stretch of the text, typed,
 * and the keycodes emptied again. A mutex covers each call as a whole, and both calls wait for
 * held modifiers before their first keystroke.
 */
#include "platform/linux/x11_keyboard.h"

#include "platform/linux/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvan::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::u32string> decode_utf8(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t cp = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            extra = 1;
            cp = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            extra = 2;
            cp = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            // Continuation bytes cannot lead, 0xc0 and 0xc1 could only start overlong forms, and
            // leads above 0xf4 would exceed U+10FFFF.
            return std::nullopt;
        }
        // The last byte of the sequence is at i + extra and must lie inside the text. A lone 0xc3
        // at the end of a one-byte text has 0 + 1 >= 1 and is refused.
        if (i + static_cast<std::size_t>(extra) >= text.size() && extra > 0) {
            return std::nullopt;
        }
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xc0) != 0x80) {
                return std::nullopt;
            }
            // Each continuation byte adds six bits: 0xe2 0x82 0xac goes from 0x02 to 0x82 to
            // 0x20ac, the euro sign.
            cp = (cp << 6) | (next & 0x3f);
        }
        // Values below 0x800 in three bytes or below 0x10000 in four are overlong. Two-byte forms
        // need no check here, as the lead range has already excluded them.
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
            return std::nullopt;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// The key symbol that produces a character: Latin-1 characters are their own
// symbols, every other one is 0x01000000 plus its code point.
KeySym keysym_for(char32_t cp)
{
    if (cp == U'\n') {
        return XK_Return;
    }
    if (cp == U'\t') {
        return XK_Tab;
    }
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) {
        return static_cast<KeySym>(cp);
    }
    // Code points stay below 0x01000000, so the OR acts as an addition: U+20AC gives 0x010020ac.
    return static_cast<KeySym>(0x01000000 | cp);
}

// The part of a character the layout cannot produce: control characters
// other than line breaks and tabs have no keystroke.
bool typeable(char32_t cp)
{
    return cp == U'\n' || cp == U'\t' || (cp >= 0x20 && cp != 0x7f && !(cp >= 0x80 && cp < 0xa0));
}

// The reverse of decode_utf8, used to show a character in an error message.
std::string utf8_of(char32_t cp)
{
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

struct KeyPosition
{
    KeyCode keycode = 0;
    // True when the symbol is on the key's second level, so Shift must be held while the key is
    // pressed.
    bool shift = false;
};

// The keyboard map as it was when the call began. Xlib's own cache does not
// follow our remapping of spare keys, so we keep this table ourselves.
class Layout
{
public:
    explicit Layout(Display* display)
    {
        int min = 0, max = 0;
        XDisplayKeycodes(display, &min, &max);
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
        // Without a map there are neither positions nor spare keys, so type_text fails on its
        // first typeable character.
        if (syms == nullptr) {
            return;
        }
        per_keycode_ = per;
        // Unshifted positions win over shifted ones, lower keycodes over higher.
        for (int level = 0; level < 2 && level < per; ++level) {
            for (int kc = min; kc <= max; ++kc) {
                const KeySym sym = syms[(kc - min) * per + level];
                // Just the first two levels are searched. A character that needs AltGr therefore
                // counts as missing and is typed on a spare key.
                if (sym != NoSymbol && !positions_.contains(sym)) {
                    positions_[sym] = KeyPosition{static_cast<KeyCode>(kc), level == 1};
                }
            }
        }
        for (int kc = min; kc <= max; ++kc) {
            bool empty = true;
            for (int k = 0; k < per; ++k) {
                // A key is spare only when it has no symbol on any level, so borrowing it takes
                // nothing away from the user's layout.
                empty = empty && syms[(kc - min) * per + k] == NoSymbol;
            }
            if (empty) {
                spare_.push_back(static_cast<KeyCode>(kc));
            }
        }
        XFree(syms);
    }

    std::optional<KeyPosition> find(KeySym sym) const
    {
        if (auto it = positions_.find(sym); it != positions_.end()) {
            return it->second;
        }
        return std::nullopt;
    }
    const std::vector<KeyCode>& spare() const { return spare_; }
    int per_keycode() const { return per_keycode_; }

private:
    std::unordered_map<KeySym, KeyPosition> positions_;
    std::vector<KeyCode> spare_;
    int per_keycode_ = 1;
};

// Waits until no modifier key is held, up to `bound`. True when none is held.
bool wait_for_modifiers_released(Display* display, std::chrono::milliseconds bound)
{
    std::vector<KeyCode> modifiers;
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
        for (int index = 0; index < 8; ++index) {
            if (index == LockMapIndex) {
                continue; // Caps Lock is a state, not a held key
            }
            for (int k = 0; k < map->max_keypermod; ++k) {
                // The map has max_keypermod slots for each of the eight modifiers, with 0 in
                // unused ones. With 4 slots each, Control (index 2) starts at slot 8.
                const KeyCode kc = map->modifiermap[index * map->max_keypermod + k];
                if (kc != 0) {
                    modifiers.push_back(kc);
                }
            }
        }
        XFreeModifiermap(map);
    }
    const auto deadline = Clock::now() + bound;
    for (;;) {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        bool held = false;
        for (KeyCode kc : modifiers) {
            // The server returns one bit per keycode: keycode 37 is bit 5 of byte 4.
            held = held || (keys[kc / 8] & (1 << (kc % 8))) != 0;
        }
        if (!held) {
            return true;
        }
        // Tested after the keys have been looked at, so even a bound of zero checks them once.
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Only queues the event in Xlib's buffer; callers flush before they sleep, or the pauses would not
// separate the keystrokes.
void press(Display* display, KeyCode keycode, bool down)
{
    XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
}

// Hands the connection to the caller's DisplayPtr, which closes it on each way out, including the
// failure for a missing XTest.
Outcome open_for_input(DisplayPtr& display, const char* what)
{
    std::string error;
    display.reset(open_display(&error));
    if (!display) {
        return Outcome::failure(std::string("cannot ") + what + ": " + error);
    }
    int event = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event, &error_base, &major, &minor)) {
        return Outcome::failure(std::string("cannot ") + what + ": the X server has no XTest extension");
    }
    // Our keystrokes go through even while another client grabs the server.
    XTestGrabControl(display.get(), True);
    return Outcome::success();
}

// Caps Lock would turn the case of every letter we type; it is released for
// the time of the typing and locked again afterwards.
class CapsLockReleased
{
public:
    explicit CapsLockReleased(Display* display)
        : display_(display)
    {
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask) != 0) {
            // The mask restricts the change to Caps Lock, so Num Lock and other locks stay as they
            // are. locked_ is set only if the release worked, and the destructor then locks again.
            locked_ = XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0) == True;
            // The release must have reached the server before the first keystroke, or that letter
            // could still have its case turned.
            XSync(display_, False);
        }
    }
    ~CapsLockReleased()
    {
        if (locked_) {
            XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
            XSync(display_, False);
        }
    }
    CapsLockReleased(const CapsLockReleased&) = delete;
    CapsLockReleased& operator=(const CapsLockReleased&) = delete;

private:
    Display* display_;
    bool locked_ = false;
};

// One planned keystroke. The symbol is kept so that repeated characters within a stretch can share
// one borrowed key.
struct Stroke
{
    char32_t cp = 0;
    KeySym sym = NoSymbol;
    std::optional<KeyPosition> key; // absent: typed on a spare key
};

} // namespace

Outcome X11KeyboardOutput::type_text(std::string_view utf8, std::chrono::milliseconds gap)
{
    std::lock_guard lock(mutex_);
    auto text = decode_utf8(utf8);
    if (!text) {
        return Outcome::failure("cannot type: the text is not valid UTF-8");
    }
    DisplayPtr display;
    if (auto opened = open_for_input(display, "type"); !opened) {
        return opened;
    }
    Display* d = display.get();
    // Read before any remapping, so its spare keys are those that were empty when the call began.
    const Layout layout(d);

    std::vector<Stroke> strokes;
    strokes.reserve(text->size());
    for (std::size_t i = 0; i < text->size(); ++i) {
        char32_t cp = (*text)[i];
        // "a", CR, LF, "b" gives three strokes: a, Return, b. A CR on its own becomes Return as
        // well.
        if (cp == U'\r') {
            if (i + 1 < text->size() && (*text)[i + 1] == U'\n') {
                continue; // CR LF is one line break
            }
            cp = U'\n';
        }
        // Characters without a keystroke are left out and do not make the call fail.
        if (!typeable(cp)) {
            continue;
        }
        const KeySym sym = keysym_for(cp);
        strokes.push_back(Stroke{cp, sym, layout.find(sym)});
        // One spare key is enough for a text of any length, because the loop below uses it again
        // for each stretch.
        if (!strokes.back().key && layout.spare().empty()) {
            return Outcome::failure("cannot type \"" + utf8_of(cp) +
                                    "\": the keyboard layout has no key for it and no free key to borrow");
        }
    }
    // Checked for the whole plan in advance; the typing loop relies on this when it dereferences
    // `shift` without a test.
    const auto shift = layout.find(XK_Shift_L);
    for (const auto& stroke : strokes) {
        if (stroke.key && stroke.key->shift && !shift) {
            return Outcome::failure("cannot type \"" + utf8_of(stroke.cp) +
                                    "\": the layout has no Shift key");
        }
    }

    // The result is not used: once the bound has passed, typing begins even if a modifier is still
    // held.
    wait_for_modifiers_released(d, MODIFIER_WAIT);
    // Declared after `display` and so destroyed before it, which lets Caps Lock be locked again
    // while the connection is still open.
    const CapsLockReleased caps(d);

    const auto& spare = layout.spare();
    // One NoSymbol for each level of the map, used to clear a borrowed key completely.
    const std::vector<KeySym> empty_syms(static_cast<std::size_t>(layout.per_keycode()), NoSymbol);
    // With two spare keys and a text "αβαγ" that the layout lacks, the first stretch is "αβα" and
    // the second "γ". A missing character implies at least one spare key, so each stretch advances
    // and the loop ends.
    for (std::size_t begin = 0; begin < strokes.size();) {
        // The longest stretch whose missing characters fit on the spare keys.
        std::unordered_map<KeySym, KeyCode> borrowed;
        std::size_t end = begin;
        for (; end < strokes.size(); ++end) {
            const auto& stroke = strokes[end];
            if (stroke.key || borrowed.contains(stroke.sym)) {
                continue;
            }
            if (borrowed.size() == spare.size()) {
                break;
            }
            // The number of keys already borrowed is the index of the next free one.
            const KeyCode kc = spare[borrowed.size()];
            borrowed[stroke.sym] = kc;
        }
        if (!borrowed.empty()) {
            for (const auto& [sym, kc] : borrowed) {
                // The symbol goes on both levels. Given a single letter, X treats the key as a
                // lower and upper case pair, and a capital would come out small without Shift.
                KeySym pair[2] = {sym, sym};
                XChangeKeyboardMapping(d, kc, 2, pair, 1);
            }
            // The sync makes the server apply the new map; the pause then gives applications time
            // to take it over, since they translate keycodes with a copy of their own.
            XSync(d, False);
            std::this_thread::sleep_for(REMAP_SETTLE);
        }
        for (std::size_t i = begin; i < end; ++i) {
            const auto& stroke = strokes[i];
            // at() finds its entry, because the planning loop gave a borrowed key to each keyless
            // stroke before `end`.
            const KeyCode kc = stroke.key ? stroke.key->keycode : borrowed.at(stroke.sym);
            const bool shifted = stroke.key && stroke.key->shift;
            // Shift is pressed and released around the single key, so the following stroke starts
            // without it.
            if (shifted) {
                press(d, shift->keycode, true);
            }
            press(d, kc, true);
            press(d, kc, false);
            if (shifted) {
                press(d, shift->keycode, false);
            }
            XFlush(d);
            if (gap.count() > 0) {
                std::this_thread::sleep_for(gap);
            }
        }
        XSync(d, False);
        if (!borrowed.empty()) {
            // Applications may translate a keycode some time after the event was sent. If the keys
            // were emptied at once, waiting keystrokes would find no symbol.
            std::this_thread::sleep_for(RESTORE_SETTLE);
            for (const auto& [sym, kc] : borrowed) {
                // The cast is needed because Xlib declares the parameter without const; the call
                // only reads the symbols.
                XChangeKeyboardMapping(d, kc, layout.per_keycode(), const_cast<KeySym*>(empty_syms.data()),
                                       1);
            }
            XSync(d, False);
        }
        begin = end;
    }
    return Outcome::success();
}

Outcome X11KeyboardOutput::send_paste_chord()
{
    std::lock_guard lock(mutex_);
    DisplayPtr display;
    if (auto opened = open_for_input(display, "paste"); !opened) {
        return opened;
    }
    Display* d = display.get();
    // Looked up by symbol, so on a layout that moves V the chord uses the key that produces "v"
    // there. Zero means no key has the symbol.
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(d, XK_v);
    if (ctrl == 0 || v == 0) {
        return Outcome::failure("cannot paste: the keyboard layout has no Ctrl or V key");
    }
    wait_for_modifiers_released(d, MODIFIER_WAIT);
    // Read together with `down`: entry i is the key and down[i] whether it is pressed or released.
    const KeyCode sequence[4] = {ctrl, v, v, ctrl};
    const bool down[4] = {true, true, false, false};
    for (int i = 0; i < 4; ++i) {
        press(d, sequence[i], down[i]);
        XFlush(d);
        if (i < 3) {
            std::this_thread::sleep_for(CHORD_GAP);
        }
    }
    // Waits until the server has processed the four events, so success is not reported while some
    // are still buffered.
    XSync(d, False);
    return Outcome::success();
}

} // namespace tolvan::platform::x11
