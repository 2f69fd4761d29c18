/*
 * Builds a plain-text note from a keyed set of sections, or returns the caller's fallback when no
 * section has text to show.
 */
#include "text/sections.h"

#include "text/unicode.h"

namespace tolvan::sections {

std::string assemble_note(const std::optional<Sections>& data, std::string_view fallback)
{
    if (!data || data->empty()) {
        return std::string(fallback);
    }
    std::string note;
    // Order comes from the header table, not the map, and keys outside the table are ignored.
    for (const auto& [key, header] : SECTION_HEADERS) {
        const auto it = data->find(key);
        if (it == data->end()) {
            continue;
        }
        const std::string value = unicode::trim(it->second);
        if (value.empty()) {
            continue;
        }
        if (!note.empty()) {
            note += "\n\n";
        }
        note += std::string(header) + ":\n" + value;
    }
    return note.empty() ? std::string(fallback) : note;
}

} // namespace tolvan::sections
