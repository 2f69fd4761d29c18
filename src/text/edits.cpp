/*
 * Compares the text the program produced with what the user made of it and proposes at most one
 * pair of original and corrected word. The first search compares sets of words and ignores where
 * they stand. The second aligns each section word by word and pairs words by position. Both leave
 * the verdict to the dictionary's plausibility test and stop at the first pair it accepts; nothing
 * is stored here.
 */
#include "text/edits.h"

#include "text/dictionary.h"
#include "text/similarity.h"
#include "text/unicode.h"

#include <algorithm>
#include <unordered_set>

namespace tolvan::edits {

namespace {

bool is_word_char(char32_t c)
{
    return c == U'\'' || c == U'-' || unicode::is_word_char(c);
}

// Trims the ends only, so "(e.g.," becomes "e.g" with its inner dot kept. A word made only of
// these marks gives an empty string.
std::string strip_punctuation(const std::string& word)
{
    static constexpr std::string_view marks = ".,;:!?()\"'";
    const std::size_t first = word.find_first_not_of(marks);
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = word.find_last_not_of(marks);
    return word.substr(first, last - first + 1);
}

std::string section_text(const sections::Sections& map, std::string_view key)
{
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

} // namespace

std::vector<std::string> _words(std::string_view text)
{
    const unicode::Decoded d = unicode::decode_with_offsets(text);
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < d.chars.size()) {
        if (!is_word_char(d.chars[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < d.chars.size() && is_word_char(d.chars[i])) {
            ++i;
        }
        // When a run reaches the end of the text, `i` equals the number of characters, so `starts`
        // must hold one more offset than there are characters.
        out.emplace_back(text.substr(d.starts[start], d.starts[i] - d.starts[start]));
    }
    return out;
}

std::optional<Correction>
find_correction(std::string_view pasted, std::string_view baseline, const std::optional<std::string>& current)
{
    if (pasted.empty() || !current || *current == baseline) {
        return std::nullopt;
    }
    const std::vector<std::string> current_words = _words(*current);
    const std::unordered_set<std::string> now(current_words.begin(), current_words.end());
    const std::vector<std::string> baseline_words = _words(baseline);
    const std::unordered_set<std::string> before(baseline_words.begin(), baseline_words.end());

    std::vector<std::string> missing;
    // The comparison is case-sensitive, so a word whose capitals alone were changed counts as
    // missing here and as added below.
    for (std::string& w : _words(pasted)) {
        if (unicode::length(w) >= 3 && now.count(w) == 0) {
            missing.push_back(std::move(w));
        }
    }
    std::vector<std::string> added;
    std::unordered_set<std::string> seen;
    for (const std::string& w : current_words) {
        // Words already in the baseline are left out so that text that stood around the paste is
        // not taken for a correction.
        if (before.count(w) == 0 && unicode::length(w) >= 3 && seen.insert(w).second) {
            added.push_back(w);
        }
    }
    for (const std::string& m : missing) {
        for (const std::string& a : added) {
            if (dictionary::is_plausible_new_term(m, a)) {
                return Correction{m, a};
            }
        }
    }
    return std::nullopt;
}

std::optional<Correction> _suggest_from_edits(const sections::Sections& extracted,
                                              const sections::Sections& edited)
{
    for (const auto& [key, header] : sections::SECTION_HEADERS) {
        const std::vector<std::string> a = unicode::split_whitespace(section_text(extracted, key));
        const std::vector<std::string> b = unicode::split_whitespace(section_text(edited, key));
        if (a.empty() || b.empty()) {
            continue;
        }
        std::size_t i = 0;
        std::size_t j = 0;
        for (const similarity::Block& block : similarity::matching_blocks(a, b)) {
            // The words between the previous block and this one are what the edit replaced. With
            // "met jon smith today" against "met john smyth today", the block at "today" starts at
            // 3 on both sides while `i` and `j` are 1, so two words face two.
            const std::size_t removed = block.a - i;
            const std::size_t inserted = block.b - j;
            // Only replacements of at most two words on each side count.
            if (removed > 0 && inserted > 0 && removed <= 2 && inserted <= 2) {
                // With two words against one, only the first of the two is compared; the other has
                // no partner.
                const std::size_t pairs = std::min(removed, inserted);
                for (std::size_t k = 0; k < pairs; ++k) {
                    const std::string from = strip_punctuation(a[i + k]);
                    const std::string to = strip_punctuation(b[j + k]);
                    if (dictionary::is_plausible_new_term(from, to)) {
                        return Correction{from, to};
                    }
                }
            }
            i = block.a + block.size;
            j = block.b + block.size;
        }
    }
    return std::nullopt;
}

} // namespace tolvan::edits
