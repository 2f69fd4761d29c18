#pragma once
// Audit-mode voice triggers: a dictation that opens with "accounting on" turns
// audit mode on, one that opens with "accounting off" turns it off. The head
// word is matched loosely (sound and letters) because the speech model often
// mangles it ("a counting on", "accounting one").
//
// Thread use: `detect` is a pure function; the constants are read-only.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::triggers {

inline constexpr std::string_view TRIGGER_WORD = "accounting";
// Ratio (over characters) at which a head candidate counts as the trigger word.
inline constexpr double _HEAD_RATIO = 0.75;
// Real words close to the trigger word that never count as it.
inline constexpr std::array<std::string_view, 5> _HEAD_VETO = {"account", "accounts", "counting", "according",
                                                               "accordingly"};
inline constexpr std::array<std::string_view, 4> ON_WORDS = {"in", "on", "one", "own"};
inline constexpr std::array<std::string_view, 4> OFF_WORDS = {"of", "for", "off", "oft"};

// The non-empty Double Metaphone codes of the trigger word, computed once.
const std::array<std::string, 2>& _TRIGGER_CODES();

struct Detection
{
    std::optional<bool> mode; // true: on, false: off, absent: no trigger
    std::string text;         // what follows the trigger, or the input unchanged
    bool operator==(const Detection&) const = default;
};

// Lower-cased, stripped to ASCII letters and digits.
std::string _clean(std::string_view token);
bool _is_trigger_head(std::string_view word);
Detection detect(std::string_view text);

} // namespace tolvan::triggers
