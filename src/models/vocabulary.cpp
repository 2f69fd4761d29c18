/*
 * Reads the token list of the speech model and turns token ids back into readable text. Parsing
 * builds a table indexed by id, with word marks already replaced by spaces, and stores it only
 * once the whole file has proved valid. Text is made by joining the pieces first and tidying the
 * spaces afterwards, because whether a space stays depends on the character after it, which may
 * belong to the next piece.
 */
#include "models/vocabulary.h"

#include <charconv>

namespace tolvan::models::vocabulary {

namespace {

constexpr std::string_view WORD_MARK = "\xE2\x96\x81"; // U+2581

// Decodes the UTF-8 character at `i`; bad bytes count as one character.
char32_t code_point_at(std::string_view text, std::size_t i)
{
    auto c = static_cast<unsigned char>(text[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // The mask strips the length bits of the lead byte. For the bytes C3 A9, C3 leaves 3, and 3 *
    // 64 + 0x29 gives U+00E9. A sequence cut off by the end of the text uses just the bytes that
    // are there.
    char32_t value = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) {
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return value;
}

// A character of a word as a Unicode regular expression's \w sees it: letters,
// digits, marks and "_". Outside ASCII, everything but the punctuation and
// symbol blocks counts as a letter.
bool is_word_char(char32_t c)
{
    if (c < 0x80) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    }
    // The exceptions in this range are letters and numbers among the signs, such as the micro
    // sign, the superscript digits and the fractions. D7 and F7 are the multiplication and
    // division signs.
    if ((c >= 0x80 && c <= 0xBF && c != 0xAA && c != 0xB2 && c != 0xB3 && c != 0xB5 && c != 0xB9 &&
         c != 0xBA && !(c >= 0xBC && c <= 0xBE)) ||
        c == 0xD7 || c == 0xF7) {
        return false;
    }
    if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFE30 && c <= 0xFE4F) ||
        (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20)) {
        return false;
    }
    return true;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

std::string tidy_spaces(std::string_view joined)
{
    std::string out;
    out.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size(); ++i) {
        if (!is_space(joined[i])) {
            out += joined[i];
            continue;
        }
        const bool at_start = i == 0;
        // A space survives only directly before a word character, so " hello , world" becomes
        // "hello, world". In a run of spaces only the last can stay, and trailing ones are
        // dropped.
        const bool word_next = i + 1 < joined.size() && is_word_char(code_point_at(joined, i + 1));
        if (!at_start && word_next) {
            out += ' ';
        }
    }
    return out;
}

bool Vocabulary::parse(std::string_view text, std::string* error)
{
    auto fail = [&](const std::string& message) {
        if (error) {
            *error = message;
        }
        // A failed parse also discards a vocabulary loaded earlier, leaving the object empty.
        pieces_.clear();
        blank_ = -1;
        return false;
    };
    std::vector<std::string> pieces;
    std::vector<bool> seen;
    int blank = -1;
    std::size_t line_no = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        // The last space separates the token from its id, so a token may itself contain spaces but
        // may not be empty.
        const auto space = line.rfind(' ');
        int id = -1;
        if (space == std::string_view::npos || space == 0) {
            return fail("vocab.txt line " + std::to_string(line_no) + " is not \"token id\"");
        }
        auto number = line.substr(space + 1);
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
        // The number must fill the rest of the line, so "12x" fails. The upper limit also bounds
        // how far a single line can grow the table.
        if (ec != std::errc() || ptr != number.data() + number.size() || id < 0 || id > 1'000'000) {
            return fail("vocab.txt line " + std::to_string(line_no) + " has no valid id");
        }
        // Ids may come in any order. Slots skipped by the resize stay unseen until their own line
        // arrives, and the check after the loop rejects those never filled.
        if (static_cast<std::size_t>(id) >= pieces.size()) {
            pieces.resize(static_cast<std::size_t>(id) + 1);
            seen.resize(static_cast<std::size_t>(id) + 1, false);
        }
        if (seen[static_cast<std::size_t>(id)]) {
            return fail("vocab.txt names id " + std::to_string(id) + " twice");
        }
        seen[static_cast<std::size_t>(id)] = true;
        std::string piece(line.substr(0, space));
        if (piece == "<blk>") {
            blank = id;
        }
        // The word mark becomes a space once, here.
        std::string spaced;
        for (std::size_t i = 0; i < piece.size();) {
            if (piece.compare(i, WORD_MARK.size(), WORD_MARK) == 0) {
                spaced += ' ';
                i += WORD_MARK.size();
            } else {
                spaced += piece[i++];
            }
        }
        pieces[static_cast<std::size_t>(id)] = std::move(spaced);
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i]) {
            return fail("vocab.txt has no token with id " + std::to_string(i));
        }
    }
    if (blank < 0) {
        return fail("vocab.txt has no <blk> token");
    }
    pieces_ = std::move(pieces);
    blank_ = blank;
    return true;
}

std::string Vocabulary::text_of(std::span<const int> ids) const
{
    std::string joined;
    for (int id : ids) {
        // The blank and ids outside the table add nothing to the text.
        if (id >= 0 && id < size() && id != blank_) {
            joined += pieces_[static_cast<std::size_t>(id)];
        }
    }
    return tidy_spaces(joined);
}

} // namespace tolvan::models::vocabulary
