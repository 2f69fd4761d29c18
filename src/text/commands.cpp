/*
 * Recognises a spoken command at the start of a dictation and splits off the instruction that
 * follows it. The phrases of the format table are broken into tokens once, in a lazily built index
 * ordered by token count, and detection compares the first words of the text with each phrase in
 * that order. The first phrase that matches decides the format; separators and at most one
 * connector are then removed from the rest. Text without a command comes back unchanged.
 */
#include "text/commands.h"

#include "text/similarity.h"
#include "text/unicode.h"

#include <algorithm>

namespace tolvan::commands {

// Aliases must be lower-case ASCII words with spaces between them, because they are compared with
// lower-cased runs of ASCII letters taken from the dictation. The table holds vectors and is
// filled during static initialisation, so the index must not be requested from another static
// initialiser.
const std::array<Format, 8> FORMATS = {{
    {"email",
     "Email",
     {"write me an email", "write an email", "draft me an email", "draft an email", "compose an email",
      "write me a email", "write email", "draft email"},
     "You are an email-writing assistant. The user dictates who the email is for and what to say. Write one "
     "complete, well-structured email: a greeting, clear paragraphs, and a sign-off. Keep their intent and "
     "facts; "
     "fix grammar; keep a professional but natural tone. If no name is given, use a neutral greeting. Output "
     "ONLY "
     "the email text - no preamble, no explanation, no quotation marks."},
    {"whatsapp",
     "WhatsApp message",
     {"write me a whatsapp message", "write a whatsapp message", "send a whatsapp message",
      "write me a whatsapp", "write a whatsapp", "send a whatsapp", "whatsapp message", "draft a whatsapp"},
     "Rewrite the user's dictation as a casual, friendly WhatsApp message - short, warm and natural, like "
     "texting "
     "a friend. Keep their meaning and any names. A relevant emoji or two is fine but don't overdo it. "
     "Output ONLY "
     "the message text."},
    {"slack",
     "Slack message",
     {"write a slack message", "write me a slack message", "send a slack message", "write a slack",
      "slack message"},
     "Rewrite the user's dictation as a clear, friendly Slack message for a work team - concise and "
     "professional "
     "but relaxed. Keep their meaning, names and any facts. Output ONLY the message."},
    {"text",
     "Text message",
     {"write a text message", "write me a text message", "send a text message",
      "write a text message saying"},
     "Rewrite the user's dictation as a short, natural SMS text message. Keep it brief and clear. Output "
     "ONLY the "
     "message."},
    {"formal",
     "Formal rewrite",
     {"make this formal", "make it formal", "make this professional", "make it professional",
      "rewrite this formally", "say this formally", "make this more formal"},
     "Rewrite the user's text in a formal, professional register. Keep the meaning, facts and names exactly; "
     "improve grammar and word choice. Output ONLY the rewritten text."},
    {"casual",
     "Casual rewrite",
     {"make this casual", "make it casual", "make this friendly", "make it friendly",
      "make this more casual"},
     "Rewrite the user's text in a relaxed, friendly, conversational tone while keeping the meaning and any "
     "names. "
     "Output ONLY the rewritten text."},
    {"bullets",
     "Bullet points",
     {"turn this into bullet points", "make this bullet points", "make bullet points", "make this a list",
      "bullet point this", "bullet points", "make this into a list"},
     "Turn the user's dictation into a tight bulleted list. Each bullet starts with '- '. Keep all facts, "
     "names and "
     "figures; drop filler. Output ONLY the bullets."},
    {"summary",
     "Summary",
     {"give me a summary of", "summarise this", "summarize this", "summarise", "summarize",
      "give me a summary"},
     "Summarise the user's dictation concisely in a few clear sentences, keeping the key facts, names and "
     "figures. "
     "Output ONLY the summary."},
}};

// A longer connector must stand before one that it begins with: were "saying" tried before "saying
// that", the word "that" would stay in the instruction.
const std::array<std::string_view, 13> _CONNECTORS = {
    "saying that",  "saying",      "that says",   "which says", "to say that", "to say", "telling them that",
    "telling them", "telling him", "telling her", "telling",    "that",        "of",
};

const Format* find_format(std::string_view key)
{
    for (const Format& f : FORMATS) {
        if (f.key == key) {
            return &f;
        }
    }
    return nullptr;
}

const std::vector<Alias>& _INDEX()
{
    static const std::vector<Alias> index = [] {
        std::vector<Alias> all;
        for (const Format& f : FORMATS) {
            for (std::string_view alias : f.aliases) {
                all.push_back({unicode::split_whitespace(alias), f.key});
            }
        }
        // More tokens first lets "give me a summary of" win over "give me a summary". The sort
        // must be stable to keep table order among phrases of equal length.
        std::stable_sort(all.begin(), all.end(),
                         [](const Alias& l, const Alias& r) { return l.tokens.size() > r.tokens.size(); });
        return all;
    }();
    return index;
}

bool _tok_match(std::string_view a, std::string_view b)
{
    // The threshold forgives small slips in longer words but hardly any in short ones: "emails"
    // against "email" gives 2*5/11, about 0.91, while "an" against "a" gives 2/3. This is why
    // "write me a email" is listed as a phrase of its own.
    return a == b || similarity::ratio(a, b) >= 0.8;
}

namespace {

bool is_lead(char c)
{
    return c == ' ' || c == ',' || c == ':' || c == '-';
}

std::string_view strip_lead(std::string_view s)
{
    std::size_t k = 0;
    while (k < s.size() && is_lead(s[k])) {
        ++k;
    }
    return s.substr(k);
}

struct Word
{
    std::size_t byte_start;
    std::size_t byte_end;
    std::string lower;
};

bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'';
}

// Runs of ASCII letters and apostrophes; every other byte (including every
// byte of a character outside ASCII) separates words.
std::vector<Word> words_of(std::string_view text, std::size_t limit)
{
    std::vector<Word> out;
    std::size_t i = 0;
    // Bytes outside words are skipped wherever they stand, so a leading quotation mark or digit
    // does not hide a command. The limit stops the scan as soon as the longest phrase could be
    // compared.
    while (i < text.size() && out.size() < limit) {
        if (!is_word_char(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && is_word_char(text[i])) {
            ++i;
        }
        out.push_back({start, i, unicode::lower(text.substr(start, i - start))});
    }
    return out;
}

} // namespace

std::string _strip_connector(std::string_view text)
{
    const unicode::Decoded d = unicode::decode_with_offsets(text);
    for (std::string_view connector : _CONNECTORS) {
        const std::size_t n = connector.size(); // connectors are ASCII: bytes are characters
        if (d.chars.size() < n + 1) {
            continue;
        }
        // The lower-cased text must begin with the connector and one space.
        bool match = true;
        // Index n is the space after the connector, which the length check above guarantees to
        // exist. Requiring it keeps "thatched" from losing its "that"; "saying, hello" also stays
        // whole, because a comma follows.
        for (std::size_t k = 0; k <= n && match; ++k) {
            const char32_t want = k < n ? static_cast<char32_t>(connector[k]) : U' ';
            const std::u32string lowered = unicode::lower(std::u32string_view(&d.chars[k], 1));
            match = lowered.size() == 1 && lowered[0] == want;
        }
        if (match) {
            return std::string(strip_lead(text.substr(d.starts[n])));
        }
    }
    return std::string(text);
}

Detection detect(std::string_view text)
{
    const Detection none{std::nullopt, std::string(text)};
    if (text.empty()) {
        return none;
    }
    // The index is sorted by length, so its first phrase gives the number of words worth reading.
    const std::size_t longest = _INDEX().front().tokens.size();
    const std::vector<Word> words = words_of(text, longest);
    if (words.empty()) {
        return none;
    }
    for (const Alias& alias : _INDEX()) {
        const std::size_t n = alias.tokens.size();
        if (words.size() < n) {
            continue;
        }
        bool match = true;
        for (std::size_t k = 0; k < n && match; ++k) {
            match = _tok_match(words[k].lower, alias.tokens[k]);
        }
        if (!match) {
            continue;
        }
        const std::string_view rest = strip_lead(text.substr(words[n - 1].byte_end));
        return {std::string(alias.key), _strip_connector(rest)};
    }
    return none;
}

} // namespace tolvan::commands
