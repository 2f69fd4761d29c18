/*
 * Converts text between UTF-8 and code points and builds case changes, character tests, trimming
 * and splitting on top. One decoder serves the counting, decoding and slicing functions, so they
 * agree on where a character begins, also in damaged input. trim and split_whitespace only inspect
 * the decoded characters and then cut the original bytes by offset, which keeps malformed bytes as
 * they were. ASCII is answered directly in the case and class functions; the rest goes to Qt, by
 * way of QString for case changes.
 */
#include "text/unicode.h"

#include <QChar>
#include <QList>
#include <QString>

namespace tolvan::unicode {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at `i`, advancing `i`; malformed input gives U+FFFD
// for one byte.
char32_t next_code_point(std::string_view s, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    // Smallest value that needs this many bytes; a lower result is an overlong form and is
    // rejected below.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return REPLACEMENT;
    }
    // A sequence cut off by the end costs one byte, and the rest is decoded afresh: E2 82 at the
    // end gives two U+FFFD.
    if (i + extra >= s.size()) {
        ++i;
        return REPLACEMENT;
    }
    // E2 82 AC starts with cp = 0x2, then gives 0x82 and finally 0x20AC.
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, values past the Unicode range and UTF-16 surrogates are not valid characters
    // in UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return REPLACEMENT;
    }
    i += extra + 1;
    return cp;
}

// Writes the lead byte with the top bits, then six bits per byte: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

QString to_qstring(std::u32string_view chars)
{
    return QString::fromUcs4(chars.data(), static_cast<qsizetype>(chars.size()));
}

std::u32string from_qstring(const QString& s)
{
    std::u32string out;
    out.reserve(static_cast<std::size_t>(s.size()));
    // Going through UCS-4 joins surrogate pairs, so the UTF-16 size reserved above is an upper
    // bound.
    for (char32_t c : s.toUcs4()) {
        out += c;
    }
    return out;
}

} // namespace

Decoded decode_with_offsets(std::string_view utf8)
{
    Decoded d;
    d.chars.reserve(utf8.size());
    d.starts.reserve(utf8.size() + 1);
    std::size_t i = 0;
    while (i < utf8.size()) {
        d.starts.push_back(i);
        d.chars += next_code_point(utf8, i);
    }
    // The closing entry lets [starts[i], starts[j]) cut out characters i to j - 1 even when j is
    // the end. The bytes C3 A9 21 give two characters and starts {0, 2, 3}.
    d.starts.push_back(utf8.size());
    return d;
}

std::u32string decode(std::string_view utf8)
{
    std::u32string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        out += next_code_point(utf8, i);
    }
    return out;
}

std::string encode(std::u32string_view chars)
{
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) {
        append_utf8(out, c);
    }
    return out;
}

std::size_t length(std::string_view utf8)
{
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        next_code_point(utf8, i);
        ++n;
    }
    return n;
}

std::u32string lower(std::u32string_view chars)
{
    bool ascii = true;
    for (char32_t c : chars) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::u32string out(chars);
        for (char32_t& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c += 'a' - 'A';
            }
        }
        return out;
    }
    return from_qstring(to_qstring(chars).toLower());
}

std::string lower(std::string_view utf8)
{
    bool ascii = true;
    for (char c : utf8) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(utf8);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c + ('a' - 'A'));
            }
        }
        return out;
    }
    // Malformed bytes come back as encoded U+FFFD on this path, and the byte length can change, so
    // offsets into the input do not fit the result.
    return encode(lower(decode(utf8)));
}

std::u32string upper(char32_t c)
{
    if (c < 0x80) {
        return std::u32string(1, (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c);
    }
    // ß gives two characters, which is why a string is returned.
    return from_qstring(to_qstring(std::u32string_view(&c, 1)).toUpper());
}

bool is_word_char(char32_t c)
{
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    // Combining marks are neither letters nor numbers, so a separate accent ends a word.
    return QChar::isLetterOrNumber(c);
}

bool is_letter(char32_t c)
{
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    return QChar::isLetter(c);
}

bool is_space(char32_t c)
{
    // Python's notion of whitespace: the Unicode spaces plus the ASCII
    // separators 0x1C to 0x1F.
    if (c < 0x80) {
        return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    }
    return QChar::isSpace(c);
}

bool is_upper(char32_t c)
{
    if (c < 0x80) {
        return c >= 'A' && c <= 'Z';
    }
    return QChar::isUpper(c);
}

std::string trim(std::string_view utf8)
{
    const Decoded d = decode_with_offsets(utf8);
    std::size_t first = 0;
    std::size_t last = d.chars.size();
    while (first < last && is_space(d.chars[first])) {
        ++first;
    }
    while (last > first && is_space(d.chars[last - 1])) {
        --last;
    }
    // For blank or empty input first equals last, and the slice is empty.
    return std::string(utf8.substr(d.starts[first], d.starts[last] - d.starts[first]));
}

std::vector<std::string> split_whitespace(std::string_view utf8)
{
    const Decoded d = decode_with_offsets(utf8);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < d.chars.size()) {
        while (i < d.chars.size() && is_space(d.chars[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < d.chars.size() && !is_space(d.chars[i])) {
            ++i;
        }
        // False only after trailing whitespace or in blank input, where no word follows.
        if (i > start) {
            words.emplace_back(utf8.substr(d.starts[start], d.starts[i] - d.starts[start]));
        }
    }
    return words;
}

} // namespace tolvan::unicode
