#pragma once
// Finding a corrected word in a user's edits: in a text field after a paste
// (`find_correction`) and in the sections of a reviewed audit note
// (`_suggest_from_edits`). Both report the pair (word as inserted, word as
// corrected) that `dictionary::is_plausible_new_term` accepts first.
//
// Thread use: callable from any thread; they read the dictionary store under
// its lock.

#include "text/sections.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::edits {

using Correction = std::pair<std::string, std::string>;

// Runs of word characters (any script), apostrophes and hyphens, in order.
std::vector<std::string> _words(std::string_view text);

// `pasted` is what the program inserted, `baseline` the field's text right
// after, `current` the field's text now (absent when unreadable). Missing words
// (of 3+ characters, in pasted order) are tried against added words (3+
// characters, in order of first appearance in `current`).
std::optional<Correction> find_correction(std::string_view pasted,
                                          std::string_view baseline,
                                          const std::optional<std::string>& current);

// Compares each section as extracted with the section as edited, word by
// word, and gives the first one-or-two-word replacement that looks like a
// corrected mishearing, both words stripped of surrounding punctuation.
std::optional<Correction> _suggest_from_edits(const sections::Sections& extracted,
                                              const sections::Sections& edited);

} // namespace tolvan::edits
