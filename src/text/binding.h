#pragma once
// The push-to-talk binding as text: "key:" plus a key name as the keyboard hook
// names it, or "mouse:" plus a button name; its normal form and the label the
// windows and the tray show.
//
// Thread use: pure functions, callable from any thread (the hook threads call
// normalize_binding).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolvan::binding {

inline constexpr std::string_view DEFAULT_BINDING = "key:right ctrl";

// A value that is not a text, or is empty, gives the default; a text starting
// with "key:" or "mouse:" (exact lower case) is kept; any other text gets
// "key:" in front.
std::string normalize_binding(const nlohmann::ordered_json& value);

// "Right Ctrl", "Mouse 4", "F9", ... for any value (normalised first).
std::string binding_label(const nlohmann::ordered_json& value);

// Every letter that directly follows a letter is lower-cased, every other
// letter upper-cased; other characters stay.
std::string _title_case(std::string_view text);

} // namespace tolvan::binding
