#pragma once
// The five working-paper sections of an audit note, in their fixed order, and
// the plain-text note built from them.
//
// Thread use: pure functions and read-only tables.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvan::sections {

// Section key and header, in note order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> SECTION_HEADERS = {{
    {"area", "Area"},
    {"work_performed", "Work performed"},
    {"findings", "Findings"},
    {"risk", "Risk"},
    {"recommendation", "Recommendation"},
}};

// Section key to text; a missing key counts as empty.
using Sections = std::map<std::string, std::string, std::less<>>;

// "Header:", a line break and the trimmed value for each non-empty section,
// blocks separated by an empty line; `fallback` when the map is absent or
// empty, or every section is empty or whitespace.
std::string assemble_note(const std::optional<Sections>& data, std::string_view fallback);

} // namespace tolvan::sections
