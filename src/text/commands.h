#pragma once
// Writing-command detection: a phrase at the very start of a dictation, such as
// "write me an email" or "make this formal", has the rest of that dictation
// composed into a format by the writing model. FORMATS holds each format's
// label, spoken phrases and the system prompt the writer sends.
//
// Thread use: the table and the alias index are fixed and read-only; `detect`
// is a pure function.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::commands {

struct Format
{
    std::string_view key;
    std::string_view label;
    std::vector<std::string_view> aliases; // in listed order
    std::string_view prompt;
};

// The eight formats in table order (the order decides among equally long
// phrases).
extern const std::array<Format, 8> FORMATS;

// The format of a key, or null.
const Format* find_format(std::string_view key);

// Words that may stand between the phrase and the instruction, in the order
// they are tried.
extern const std::array<std::string_view, 13> _CONNECTORS;

struct Alias
{
    std::vector<std::string> tokens;
    std::string_view key;
};
// All aliases, most tokens first, table order among equal counts.
const std::vector<Alias>& _INDEX();

struct Detection
{
    std::optional<std::string> format; // the format key, absent: no command
    std::string instruction;           // the rest, or the input unchanged
    bool operator==(const Detection&) const = default;
};

// Two lower-cased words match when equal or their ratio is at least 0.8.
bool _tok_match(std::string_view a, std::string_view b);
std::string _strip_connector(std::string_view text);
Detection detect(std::string_view text);

} // namespace tolvan::commands
