#pragma once
// The custom dictionary: the user's names and jargon ("dictionary.json" in the
// data folder) plus the built-in UK audit jargon pack, the terms the user
// refused, and the phonetic correction that rewrites misheard stretches of a
// transcript with the entries' exact spelling.
//
// The store is one process-wide object, read from the file on first use and
// written through on every change; it is never read again, so changes made to
// the file by another program are overwritten at the next change.
//
// Thread use: every function may be called from any thread. One re-entrant
// lock (`_lock`) guards the store; `correct` holds it only while it takes the
// entry index, an immutable snapshot, and then works without it.

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::dictionary {

inline constexpr std::string_view DICTIONARY_FILE = "dictionary.json";

// The built-in pack, 31 terms in table order. Never written to the file, never
// removable; its spelling is what correction writes.
extern const std::array<std::string_view, 31> UK_AUDIT_JARGON;

// Entries shorter than this (characters, spaces included) take no part in
// correction; edited words shorter than this are never offered.
inline constexpr std::size_t _MIN_ENTRY_CHARS = 4;
// Entries of more tokens take no part in correction.
inline constexpr std::size_t _MAX_ENTRY_TOKENS = 4;
// Ratio at which a window of the entry's own width is accepted on letters alone.
inline constexpr double _WINDOW_RATIO = 0.84;
// Ratio a window that sounds like the entry must still reach; also the
// learning loop's threshold.
inline constexpr double _PHONETIC_FLOOR = 0.6;
// Ratio at which a two-token window is accepted on letters alone for a
// one-token entry (the speech model split one name into two words).
inline constexpr double _SPLIT_WORD_RATIO = 0.88;

// 285 common English and audit words, compared with a token's normal form. A
// window made only of these is never rewritten.
bool _is_common_word(std::string_view normal_form);
std::size_t _common_word_count();

// ---------------------------------------------------------------- the store

using Json = nlohmann::ordered_json;

struct Store
{
    std::vector<std::string> entries;  // as given, trimmed, in the order added
    std::vector<std::string> declined; // trimmed and lower-cased
    Json others = Json::object();      // any other top-level members, kept as read
};

// The one lock of the store; re-entrant because building the entry index
// calls load and all_entries while holding it.
std::recursive_mutex& _lock();

// "dictionary.json" in the data folder.
std::filesystem::path dictionary_path();

// The live store, read from the file on the first call. A missing, unreadable
// or damaged file (or one whose top level is not an object) gives an empty
// store. "entries" or "declined" that are not arrays count as empty, and
// elements that are not strings are skipped. Hold `_lock()` while using the
// reference.
Store& load();

// Writes the store if it has been loaded; a write failure is ignored.
void save();

// The text save writes for a store.
std::string format_store(const Store& store);

std::vector<std::string> user_entries();
// User entries then the pack, case-insensitive duplicates removed (the first
// form wins), longest first (characters), stable among equal lengths.
std::vector<std::string> all_entries();
// Trims; false for an empty term or one equal, ignoring case, to a user entry.
bool add(std::string_view term);
// Removes every user entry equal to the term ignoring case (not trimmed).
bool remove(std::string_view term);
void decline(std::string_view term);
bool is_declined(std::string_view term);

// Forgets the store in memory and the entry index, so that the next use reads
// the file again. Only tests use it; the program keeps one store per process.
void _reset();

// ---------------------------------------------------------------- correction

// A token: a maximal run of word characters (letters, digits, underscore, any
// script), "&", "'" and "-", with offsets in characters (end exclusive) and in
// bytes of the UTF-8 text.
struct Token
{
    std::string text;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t byte_start = 0;
    std::size_t byte_end = 0;
};

std::vector<Token> _tokens(std::string_view text);

// "&" alone gives "and"; anything else is lower-cased and stripped to ASCII
// letters and digits.
std::string _norm(std::string_view token);

// Codes of at least 3 characters, lengths within 1, same first character, and
// one substitution (equal lengths) or one deletion apart.
bool _close_codes(std::string_view a, std::string_view b);

// Whether two tokens sound alike: equal normal forms, a shared Double Metaphone
// code, or (fuzzy only) close codes.
bool _phonetic_match(std::string_view a, std::string_view b, bool fuzzy = true);

// Similarity ratio over characters.
double _ratio(std::string_view a, std::string_view b);

// One usable entry with everything correction needs precomputed.
struct IndexRecord
{
    std::string term;                     // written into the text
    std::vector<std::string> tokens;      // token texts
    std::vector<std::string> token_norms; // normal form of each token
    std::string norm;                     // concatenated normal forms
    bool fuzzy = false;                   // a user entry (matched by close codes too)
    // Caches.
    std::vector<std::vector<std::string>> token_codes; // non-empty codes per token
    // Bit masks of the positions of each letter a-z and digit 0-9 in norm, for
    // a quick upper bound of the ratio; used when norm has at most 64 characters.
    std::array<std::uint64_t, 36> positions{};
    // counts[k]: the letters and digits occurring more than k times in norm,
    // as bits; `counts_overflow` when one occurs more than four times.
    std::array<std::uint64_t, 4> counts{};
    bool counts_overflow = false;
};
using EntryIndex = std::vector<IndexRecord>;

// Records for all_entries() in order, leaving out entries under 4 characters,
// without tokens, or of more than 4 tokens.
std::shared_ptr<const EntryIndex> _build_index();

// The cached index, built first when needed.
std::shared_ptr<const EntryIndex> _entry_index();

// The window test for a window of the record's own width (token texts).
bool _window_matches(const std::vector<std::string>& window, const IndexRecord& record);
// The split-word test: a one-token record against a window of two tokens.
bool _split_matches(const std::string& first, const std::string& second, const IndexRecord& record);

// The transcript with misheard stretches replaced by entries; the input itself
// when it is empty or nothing matched. Everything outside a replaced span stays
// byte for byte.
std::string correct(std::string_view text);

// Whether a user's edit of an inserted word (original -> edited) should be
// offered as a new entry.
bool is_plausible_new_term(std::string_view original_word, std::string_view edited_word);

} // namespace tolvan::dictionary
