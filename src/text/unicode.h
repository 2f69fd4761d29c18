#pragma once
// Character-level helpers shared by the text transforms. Texts travel as UTF-8
// in std::string; "characters" are Unicode code points. Invalid UTF-8 bytes
// decode to U+FFFD, so a damaged text never stops a transform.
//
// Thread use: pure functions, callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::unicode {

// A decoded text: its code points and, for each, the byte offset where it
// starts in the UTF-8 input; `starts` has one extra entry, the input's size.
struct Decoded
{
    std::u32string chars;
    std::vector<std::size_t> starts;
};

std::u32string decode(std::string_view utf8);
Decoded decode_with_offsets(std::string_view utf8);
std::string encode(std::u32string_view chars);

// Number of code points.
std::size_t length(std::string_view utf8);

// Full Unicode lower-casing (one code point may become several).
std::u32string lower(std::u32string_view chars);
std::string lower(std::string_view utf8);
// Upper-casing of one code point (may give several).
std::u32string upper(char32_t c);

// Letters and numbers of any script, and the underscore.
bool is_word_char(char32_t c);
bool is_letter(char32_t c);
bool is_space(char32_t c);
bool is_upper(char32_t c);

// Surrounding whitespace removed.
std::string trim(std::string_view utf8);

// Text split at runs of whitespace; no empty words.
std::vector<std::string> split_whitespace(std::string_view utf8);

} // namespace tolvan::unicode
