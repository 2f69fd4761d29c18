/*
 * Recognises a spoken on or off command at the start of a text and returns the new mode with the
 * text that follows it. detect cuts the first tokens out by byte offset, tries the first token and
 * then the first two joined as the head word, and reads the token after the head as the state. A
 * head is accepted by exact match, by sound or by spelling; if no candidate fits, the input comes
 * back unchanged.
 */
#include "text/triggers.h"

#include "text/metaphone.h"
#include "text/similarity.h"
#include "text/unicode.h"

#include <algorithm>
#include <vector>

namespace tolvan::triggers {

namespace {

struct Span
{
    std::size_t byte_start;
    std::size_t byte_end;
};

// Apostrophes and hyphens stay inside a token; _clean drops them before any comparison.
bool is_token_char(char32_t c)
{
    return c == U'\'' || c == U'-' || unicode::is_word_char(c);
}

// At most `limit` tokens with their byte spans.
std::vector<Span> first_tokens(const unicode::Decoded& d, std::size_t limit)
{
    std::vector<Span> out;
    std::size_t i = 0;
    const std::size_t n = d.chars.size();
    while (i < n && out.size() < limit) {
        if (!is_token_char(d.chars[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < n && is_token_char(d.chars[i])) {
            ++i;
        }
        out.push_back({d.starts[start], d.starts[i]});
    }
    return out;
}

bool is_remainder_lead(char32_t c)
{
    return unicode::is_space(c) || c == U',' || c == U'.' || c == U';' || c == U':' || c == U'!' ||
           c == U'?' || c == U'-';
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view w)
{
    return std::find(words.begin(), words.end(), w) != words.end();
}

} // namespace

const std::array<std::string, 2>& _TRIGGER_CODES()
{
    static const std::array<std::string, 2> codes = [] {
        const metaphone::Codes c = metaphone::double_metaphone(TRIGGER_WORD);
        return std::array<std::string, 2>{c.primary, c.secondary};
    }();
    return codes;
}

std::string _clean(std::string_view token)
{
    std::string out;
    for (char c : unicode::lower(token)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += c;
        }
    }
    return out;
}

bool _is_trigger_head(std::string_view word)
{
    const std::string cleaned = _clean(word);
    // The veto comes first because a real word can pass the tests below: "counting" shares 8
    // letters with the trigger word, and 2 * 8 / 18 = 0.89.
    if (cleaned.empty() || contains(_HEAD_VETO, cleaned)) {
        return false;
    }
    if (cleaned == TRIGGER_WORD) {
        return true;
    }
    const metaphone::Codes codes = metaphone::double_metaphone(cleaned);
    for (const std::string& code : {codes.primary, codes.secondary}) {
        if (code.empty()) {
            continue;
        }
        for (const std::string& trigger : _TRIGGER_CODES()) {
            if (!trigger.empty() && code == trigger) {
                return true;
            }
        }
    }
    return similarity::ratio(cleaned, TRIGGER_WORD) >= _HEAD_RATIO;
}

Detection detect(std::string_view text)
{
    const Detection none{std::nullopt, std::string(text)};
    if (text.empty()) {
        return none;
    }
    const unicode::Decoded d = unicode::decode_with_offsets(text);
    const std::vector<Span> tokens = first_tokens(d, 4);
    if (tokens.size() < 2) {
        return none;
    }
    auto piece = [&](const Span& s) { return text.substr(s.byte_start, s.byte_end - s.byte_start); };

    struct Candidate
    {
        std::string head;
        std::size_t state;
    };
    std::vector<Candidate> candidates{{std::string(piece(tokens[0])), 1}};
    // Covers a head split in two: "a counting on" gives "acounting", which scores 2 * 9 / 19 =
    // 0.95, with "on" as the state.
    if (tokens.size() >= 3) {
        candidates.push_back({std::string(piece(tokens[0])) + std::string(piece(tokens[1])), 2});
    }
    for (const Candidate& c : candidates) {
        if (!_is_trigger_head(c.head)) {
            continue;
        }
        const std::string state = _clean(piece(tokens[c.state]));
        std::optional<bool> mode;
        if (contains(ON_WORDS, state)) {
            mode = true;
        } else if (contains(OFF_WORDS, state)) {
            mode = false;
        } else {
            // The next candidate may still fit, since its state is a different token.
            continue;
        }
        // The rest after the state word, without the leading blanks and
        // punctuation that separated it.
        const std::size_t end = tokens[c.state].byte_end;
        // Turns the byte offset back into a character index; the offsets ascend and the end of a
        // token is among them.
        std::size_t k = static_cast<std::size_t>(std::lower_bound(d.starts.begin(), d.starts.end(), end) -
                                                 d.starts.begin());
        while (k < d.chars.size() && is_remainder_lead(d.chars[k])) {
            ++k;
        }
        // With nothing left, k is the character count and starts[k] is the text size, so the
        // result is empty.
        return {mode, std::string(text.substr(d.starts[k]))};
    }
    return none;
}

} // namespace tolvan::triggers
