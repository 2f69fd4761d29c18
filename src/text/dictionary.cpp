/*
 * Corrects transcripts towards a list of preferred terms and manages the user's part of that list.
 * The stored entries are loaded once into a cache, merged with built-in terms and turned into an
 * index of normal forms, sound codes and bit masks; changing the entries drops the index, and the
 * next correction rebuilds it. A correction cuts the text into tokens, tests windows of
 * neighbouring tokens against the index, lets entries claim tokens in index order, and finally
 * replaces the claimed stretches from the end backwards. Cache and index share one recursive lock,
 * while a running correction works on its own snapshot of the index.
 */
#include "text/dictionary.h"

#include "platform/atomic_file.h"
#include "shell/config.h"
#include "shell/data_file.h"
#include "text/metaphone.h"
#include "text/similarity.h"
#include "text/unicode.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tolvan::dictionary {

// The spelling here is exactly what a correction writes into the text. These terms follow the
// user's entries in all_entries, so a user entry that differs only in case takes the place of the
// built-in one. They are matched without the looser comparison of sound codes that user entries
// get.
const std::array<std::string_view, 31> UK_AUDIT_JARGON = {
    "FRS 102",
    "FRS 105",
    "ISA 315",
    "ISA 240",
    "ISA 500",
    "ISA 570",
    "iXBRL",
    "HMRC",
    "circularisation",
    "materiality",
    "going concern",
    "trial balance",
    "aged debtors",
    "aged creditors",
    "prepayments",
    "accruals",
    "net realisable value",
    "walkthrough",
    "vouching",
    "cut-off testing",
    "control deficiency",
    "management letter",
    "audit working papers",
    "FRC",
    "Companies House",
    "corporation tax",
    "VAT return",
    "P11D",
    "PAYE",
    "IR35",
    "dividend voucher",
};

namespace {

// Words must be listed in the form _norm produces, which is why "dont" has no apostrophe. A window
// made up entirely of these words is never replaced, even when it equals an entry: a user entry
// "Grand" does not capitalise "grand". One word outside the list is enough to make a window
// eligible, as "trial" does in "trial balance".
constexpr std::string_view COMMON_WORDS[] = {"the",
                                             "be",
                                             "to",
                                             "of",
                                             "and",
                                             "a",
                                             "in",
                                             "that",
                                             "have",
                                             "i",
                                             "it",
                                             "for",
                                             "not",
                                             "on",
                                             "with",
                                             "he",
                                             "as",
                                             "you",
                                             "do",
                                             "at",
                                             "this",
                                             "but",
                                             "his",
                                             "by",
                                             "from",
                                             "they",
                                             "we",
                                             "say",
                                             "her",
                                             "she",
                                             "or",
                                             "an",
                                             "will",
                                             "my",
                                             "one",
                                             "all",
                                             "would",
                                             "there",
                                             "their",
                                             "what",
                                             "so",
                                             "up",
                                             "out",
                                             "if",
                                             "about",
                                             "who",
                                             "get",
                                             "which",
                                             "go",
                                             "me",
                                             "when",
                                             "make",
                                             "can",
                                             "like",
                                             "time",
                                             "no",
                                             "just",
                                             "him",
                                             "know",
                                             "take",
                                             "people",
                                             "into",
                                             "year",
                                             "your",
                                             "good",
                                             "some",
                                             "could",
                                             "them",
                                             "see",
                                             "other",
                                             "than",
                                             "then",
                                             "now",
                                             "look",
                                             "only",
                                             "come",
                                             "its",
                                             "over",
                                             "think",
                                             "also",
                                             "back",
                                             "after",
                                             "use",
                                             "two",
                                             "how",
                                             "our",
                                             "work",
                                             "first",
                                             "well",
                                             "way",
                                             "even",
                                             "new",
                                             "want",
                                             "because",
                                             "any",
                                             "these",
                                             "give",
                                             "day",
                                             "most",
                                             "us",
                                             "is",
                                             "was",
                                             "are",
                                             "were",
                                             "been",
                                             "has",
                                             "had",
                                             "did",
                                             "said",
                                             "may",
                                             "part",
                                             "find",
                                             "long",
                                             "down",
                                             "side",
                                             "might",
                                             "place",
                                             "came",
                                             "show",
                                             "every",
                                             "under",
                                             "name",
                                             "very",
                                             "through",
                                             "form",
                                             "much",
                                             "great",
                                             "should",
                                             "still",
                                             "own",
                                             "while",
                                             "last",
                                             "never",
                                             "left",
                                             "late",
                                             "run",
                                             "dont",
                                             "men",
                                             "read",
                                             "need",
                                             "land",
                                             "different",
                                             "home",
                                             "move",
                                             "try",
                                             "kind",
                                             "hand",
                                             "picture",
                                             "again",
                                             "change",
                                             "off",
                                             "play",
                                             "spell",
                                             "air",
                                             "away",
                                             "animal",
                                             "house",
                                             "point",
                                             "page",
                                             "letter",
                                             "mother",
                                             "answer",
                                             "found",
                                             "study",
                                             "learn",
                                             "america",
                                             "world",
                                             "high",
                                             "near",
                                             "add",
                                             "food",
                                             "between",
                                             "below",
                                             "country",
                                             "plant",
                                             "school",
                                             "father",
                                             "keep",
                                             "tree",
                                             "start",
                                             "city",
                                             "earth",
                                             "eye",
                                             "light",
                                             "thought",
                                             "head",
                                             "story",
                                             "saw",
                                             "far",
                                             "sea",
                                             "draw",
                                             "few",
                                             "got",
                                             "example",
                                             "begin",
                                             "life",
                                             "always",
                                             "those",
                                             "both",
                                             "paper",
                                             "together",
                                             "group",
                                             "often",
                                             "important",
                                             "until",
                                             "children",
                                             "enough",
                                             "almost",
                                             "above",
                                             "girl",
                                             "sometimes",
                                             "mountain",
                                             "cut",
                                             "young",
                                             "talk",
                                             "soon",
                                             "list",
                                             "song",
                                             "being",
                                             "leave",
                                             "family",
                                             "three",
                                             "current",
                                             "month",
                                             "review",
                                             "note",
                                             "testing",
                                             "test",
                                             "sample",
                                             "sampled",
                                             "january",
                                             "february",
                                             "march",
                                             "april",
                                             "june",
                                             "july",
                                             "august",
                                             "september",
                                             "october",
                                             "november",
                                             "december",
                                             "monday",
                                             "tuesday",
                                             "wednesday",
                                             "thursday",
                                             "friday",
                                             "saturday",
                                             "sunday",
                                             "balance",
                                             "balances",
                                             "account",
                                             "accounts",
                                             "audit",
                                             "auditor",
                                             "client",
                                             "company",
                                             "limited",
                                             "ltd",
                                             "pounds",
                                             "thousand",
                                             "million",
                                             "per",
                                             "cent",
                                             "percent",
                                             "end",
                                             "date",
                                             "records",
                                             "record",
                                             "system",
                                             "process",
                                             "control",
                                             "checked",
                                             "agree",
                                             "agreed",
                                             "error",
                                             "errors",
                                             "risk",
                                             "plan",
                                             "area",
                                             "finding",
                                             "findings",
                                             "performed",
                                             "recommendation",
                                             "co",
                                             "grand"};

const std::unordered_set<std::string_view>& common_words()
{
    // Built on first use; the views point at string literals, so the set copies no text.
    static const std::unordered_set<std::string_view> set(std::begin(COMMON_WORDS), std::end(COMMON_WORDS));
    return set;
}

// The store and its derived index; both guarded by _lock().
std::optional<Store> g_cache;
// A shared pointer to a constant index lets a correction keep using the one it fetched while add
// or remove drops this reference.
std::shared_ptr<const EntryIndex> g_index;

bool is_token_char(char32_t c)
{
    // These three signs stay inside tokens, so "cut-off" is one token, and an "&" standing alone
    // is a token that _norm can turn into "and".
    return c == U'&' || c == U'\'' || c == U'-' || unicode::is_word_char(c);
}

int histogram_slot(char c)
{
    // Only a to z and 0 to 9 may arrive here, which _norm guarantees; another character would give
    // an index outside the 36 slots. Letters take slots 0 to 25 and digits 26 to 35.
    if (c >= 'a' && c <= 'z') {
        return c - 'a';
    }
    return 26 + (c - '0');
}

std::array<std::uint64_t, 36> positions_of(std::string_view norm)
{
    std::array<std::uint64_t, 36> masks{};
    // Bit k of a character's mask says that the character stands at position k: "vat" sets bit 0
    // for v, bit 1 for a and bit 2 for t. Positions from 64 on do not fit, so ratio_at_least_floor
    // uses these masks only for entries of at most 64 characters.
    for (std::size_t k = 0; k < norm.size() && k < 64; ++k) {
        masks[static_cast<std::size_t>(histogram_slot(norm[k]))] |= std::uint64_t{1} << k;
    }
    return masks;
}

inline std::size_t popcount64(std::uint64_t x)
{
    // Adds neighbouring bits into pairs, then into groups of four, then into bytes; the
    // multiplication sums all bytes into the top one. For 1011 the pairs hold 1 and 2, and the
    // next step gives 3. The largest sum, 64, fits into a byte.
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::size_t>((x * 0x0101010101010101ULL) >> 56);
}

// Letter counts as four bit sets (count above 0, 1, 2, 3); the sum over k of
// the common bits of two such sets is the sum over letters of the smaller
// count (capped at four), an upper bound of any match count.
struct CountMasks
{
    std::array<std::uint64_t, 4> ge{};
    // Set when some character occurs a fifth time; the four sets then show fewer of it than there
    // are.
    bool overflow = false;
};

CountMasks count_masks(std::string_view norm)
{
    std::array<std::uint8_t, 36> n{};
    CountMasks m;
    for (char c : norm) {
        const auto slot = static_cast<std::size_t>(histogram_slot(c));
        if (n[slot] < 4) {
            // The count so far is also the number of the set to mark: the first t of "vatreturn"
            // goes into set 0 and the second into set 1. That text marks seven characters in set 0
            // and two in set 1, together its length of nine.
            m.ge[n[slot]] |= std::uint64_t{1} << slot;
            ++n[slot];
        } else {
            m.overflow = true;
        }
    }
    return m;
}

// Absent when both texts have a letter more than four times (the capped sum
// would then not bound the matches).
std::optional<std::size_t>
count_bound(const CountMasks& a, const std::array<std::uint64_t, 4>& b, bool b_overflow)
{
    // One text without overflow is enough for a valid bound, since the smaller count of each
    // character is then at most four and the cap takes nothing away. Overflow on both sides gives
    // no bound even if different characters cause it, because the flags do not say which.
    if (a.overflow && b_overflow) {
        return std::nullopt;
    }
    return popcount64(a.ge[0] & b[0]) + popcount64(a.ge[1] & b[1]) + popcount64(a.ge[2] & b[2]) +
           popcount64(a.ge[3] & b[3]);
}

// Length of the longest common subsequence of `a` and the text whose position
// masks are given (at most 64 characters long), by the bit-parallel method of
// Allison and Dix. The matching blocks of the ratio form a common subsequence,
// so this bounds their total from above.
std::size_t lcs_length(std::string_view a, const std::array<std::uint64_t, 36>& masks, std::size_t b_len)
{
    // Shifting a 64-bit value by 64 is undefined, so the full mask needs its own case. For a
    // length of 3 the mask is 111.
    const std::uint64_t all = b_len >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << b_len) - 1;
    std::uint64_t v = all;
    for (char c : a) {
        const std::uint64_t u = v & masks[static_cast<std::size_t>(histogram_slot(c))];
        // Each zero left in v counts one matched character. With "vt" against "vat", v starts as
        // 111; the v gives u = 001 and (1000 | 110) & 111 = 110, the t gives u = 100 and (1010 |
        // 010) & 111 = 010. Two zeros remain, the length of "vt".
        v = ((v + u) | (v - u)) & all;
    }
    return popcount64(~v & all);
}

std::vector<std::string> codes_of(std::string_view norm)
{
    std::vector<std::string> out;
    metaphone::Codes c = metaphone::double_metaphone(norm);
    // Empty codes are left out, because two words that both lack a secondary code would otherwise
    // count as sounding alike.
    if (!c.primary.empty()) {
        out.push_back(std::move(c.primary));
    }
    if (!c.secondary.empty()) {
        out.push_back(std::move(c.secondary));
    }
    return out;
}

// The sounds-alike test on normal forms with their codes.
bool sounds_alike(std::string_view a_norm,
                  const std::vector<std::string>& a_codes,
                  std::string_view b_norm,
                  const std::vector<std::string>& b_codes,
                  bool fuzzy)
{
    // A token made only of signs or of letters outside ASCII has an empty normal form; without
    // this check two such tokens would be equal.
    if (a_norm.empty() || b_norm.empty()) {
        return false;
    }
    if (a_norm == b_norm) {
        return true;
    }
    // One shared code is enough, whether it is the primary or the secondary code on either side.
    for (const std::string& x : a_codes) {
        for (const std::string& y : b_codes) {
            if (x == y) {
                return true;
            }
        }
    }
    if (!fuzzy) {
        return false;
    }
    // Nearly equal codes are tried only after no pair was equal, and only where the caller allows
    // it, which the index does for the user's own entries.
    for (const std::string& x : a_codes) {
        for (const std::string& y : b_codes) {
            if (_close_codes(x, y)) {
                return true;
            }
        }
    }
    return false;
}

// Ratio bounds: 2·matches/total < threshold, in exact integer arithmetic, for
// the three thresholds used (0.6, 0.84, 0.88 are 60, 84, 88 hundredths).
bool below(std::size_t matches, std::size_t total, std::size_t hundredths)
{
    // Multiplying out avoids rounding at the limit: 3 matches in a total of 10 give exactly 0.6,
    // and 600 < 600 is false, so the pair is kept.
    return 200 * matches < hundredths * total;
}

} // namespace

bool _is_common_word(std::string_view normal_form)
{
    // The caller passes the result of _norm; raw text such as "The" would not be found.
    return common_words().count(normal_form) != 0;
}

std::size_t _common_word_count()
{
    return std::size(COMMON_WORDS);
}

// ---------------------------------------------------------------- the store

std::recursive_mutex& _lock()
{
    // The lock has to be recursive because its holders call each other: add holds it while load
    // and save take it again, and _build_index holds it through all_entries.
    static std::recursive_mutex lock;
    return lock;
}

std::filesystem::path dictionary_path()
{
    return config::_config_dir() / std::string(DICTIONARY_FILE);
}

namespace {

std::vector<std::string> string_list(const Json& value)
{
    std::vector<std::string> out;
    // A value of the wrong type gives an empty list, and items that are not strings are dropped,
    // so a damaged entry does not stop the rest from loading.
    if (!value.is_array()) {
        return out;
    }
    for (const Json& item : value) {
        if (item.is_string()) {
            out.push_back(item.get<std::string>());
        }
    }
    return out;
}

Store read_store()
{
    Store store;
    std::optional<Json> file = data_file::read_object(dictionary_path());
    if (!file) {
        return store;
    }
    for (auto it = file->begin(); it != file->end(); ++it) {
        if (it.key() == "entries") {
            store.entries = string_list(it.value());
        } else if (it.key() == "declined") {
            store.declined = string_list(it.value());
        } else {
            // Keys this code does not know are carried along, so that format_store can write them
            // back when the lists change.
            store.others[it.key()] = it.value();
        }
    }
    return store;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a == b || unicode::lower(a) == unicode::lower(b);
}

} // namespace

Store& load()
{
    // The guard ends with this call, but the returned reference leads into the shared cache.
    // Callers that read or change the store therefore take _lock() themselves before calling and
    // keep it until they are done; otherwise _reset could destroy the store under them.
    std::lock_guard guard(_lock());
    if (!g_cache) {
        g_cache = read_store();
    }
    return *g_cache;
}

std::string format_store(const Store& store)
{
    Json doc = Json::object();
    doc["entries"] = store.entries;
    doc["declined"] = store.declined;
    // A store filled by read_store has neither "entries" nor "declined" among its other keys, so
    // this loop cannot overwrite the two lists.
    for (auto it = store.others.begin(); it != store.others.end(); ++it) {
        doc[it.key()] = it.value();
    }
    return data_file::dump(doc);
}

void save()
{
    std::lock_guard guard(_lock());
    // Before the first load there is nothing to write, and the file stays as it is.
    if (!g_cache) {
        return;
    }
    platform::write_file_atomic(dictionary_path(), format_store(*g_cache));
}

std::vector<std::string> user_entries()
{
    std::lock_guard guard(_lock());
    // The copy is made while the lock is held, so the caller can use it without locking.
    return load().entries;
}

std::vector<std::string> all_entries()
{
    std::lock_guard guard(_lock());
    const Store& store = load();
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto take = [&](std::string_view term) {
        // The set remembers lower-cased forms, and the user's entries are taken first, so the
        // user's spelling wins: with a user entry "Hmrc" the built-in "HMRC" is skipped.
        if (seen.insert(unicode::lower(term)).second) {
            out.emplace_back(term);
        }
    };
    for (const std::string& e : store.entries) {
        take(e);
    }
    for (std::string_view t : UK_AUDIT_JARGON) {
        take(t);
    }
    std::vector<std::pair<std::size_t, std::string>> keyed;
    keyed.reserve(out.size());
    for (std::string& t : out) {
        // The move is only a cast at this point; the string is emptied inside the pair's
        // constructor, after its length has been computed.
        keyed.emplace_back(unicode::length(t), std::move(t));
    }
    // Longest first is the priority order of corrections: the index keeps it, and correct lets
    // earlier entries claim tokens first. "VAT return" with 10 characters thus comes before a user
    // entry "VAT". The stable sort keeps user entries ahead of built-in ones of equal length.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& l, const auto& r) { return l.first > r.first; });
    out.clear();
    for (auto& [n, t] : keyed) {
        out.push_back(std::move(t));
    }
    return out;
}

bool add(std::string_view term)
{
    const std::string trimmed = unicode::trim(term);
    if (trimmed.empty()) {
        return false;
    }
    // Duplicates are found by lower-cased text, so "Hmrc" is refused when "HMRC" is already a user
    // entry. The built-in terms are not consulted, which lets a user replace the spelling of one.
    const std::string key = unicode::lower(trimmed);
    std::lock_guard guard(_lock());
    Store& store = load();
    for (const std::string& e : store.entries) {
        if (unicode::lower(e) == key) {
            return false;
        }
    }
    store.entries.push_back(trimmed);
    // The change, the dropped index and the save happen under one lock, so another thread cannot
    // build an index from the old entries in between and leave it in place.
    g_index.reset();
    save();
    return true;
}

bool remove(std::string_view term)
{
    const std::string key = unicode::lower(term);
    std::lock_guard guard(_lock());
    Store& store = load();
    // Deletes every entry equal apart from case, which covers a loaded list holding several
    // variants. The index and the file are touched only if something was deleted.
    const auto removed =
        std::erase_if(store.entries, [&](const std::string& e) { return unicode::lower(e) == key; });
    if (removed == 0) {
        return false;
    }
    g_index.reset();
    save();
    return true;
}

void decline(std::string_view term)
{
    // Stored trimmed and in lower case, the same key is_declined builds, so the lookups there and
    // below can compare exactly. Declined terms do not enter the index, which therefore stays
    // valid.
    const std::string key = unicode::lower(unicode::trim(term));
    if (key.empty()) {
        return;
    }
    std::lock_guard guard(_lock());
    Store& store = load();
    if (std::find(store.declined.begin(), store.declined.end(), key) != store.declined.end()) {
        return;
    }
    store.declined.push_back(key);
    save();
}

bool is_declined(std::string_view term)
{
    const std::string key = unicode::lower(unicode::trim(term));
    std::lock_guard guard(_lock());
    const Store& store = load();
    return std::find(store.declined.begin(), store.declined.end(), key) != store.declined.end();
}

void _reset()
{
    std::lock_guard guard(_lock());
    // Both must go together, since the index is derived from the store. The next load reads the
    // file again.
    g_cache.reset();
    g_index.reset();
}

// ---------------------------------------------------------------- correction

std::vector<Token> _tokens(std::string_view text)
{
    const unicode::Decoded d = unicode::decode_with_offsets(text);
    std::vector<Token> out;
    std::size_t i = 0;
    const std::size_t n = d.chars.size();
    while (i < n) {
        if (!is_token_char(d.chars[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < n && is_token_char(d.chars[i])) {
            ++i;
        }
        Token t;
        // Start and end count characters while the byte fields count UTF-8 bytes, both with an
        // exclusive end. In "£ VAT" the token VAT spans characters 2 to 5 but bytes 3 to 6,
        // because the pound sign takes two bytes. Replacements in correct use the bytes.
        t.start = start;
        t.end = i;
        t.byte_start = d.starts[start];
        // For a token at the very end of the text i equals n, so this relies on the offsets having
        // one entry more than there are characters.
        t.byte_end = d.starts[i];
        t.text = std::string(text.substr(t.byte_start, t.byte_end - t.byte_start));
        out.push_back(std::move(t));
    }
    return out;
}

std::string _norm(std::string_view token)
{
    // This applies only to the sign on its own; inside a token it is dropped like other signs, so
    // "R&D" becomes "rd".
    if (token == "&") {
        return "and";
    }
    std::string out;
    out.reserve(token.size());
    for (char c : unicode::lower(token)) {
        // Every byte of a character outside ASCII fails this test and disappears, as do hyphens
        // and apostrophes: "Cut-off" gives "cutoff" and "café" gives "caf". The result can be
        // empty, and the matching code has to allow for that. What remains is the alphabet
        // histogram_slot needs.
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += c;
        }
    }
    return out;
}

bool _close_codes(std::string_view a, std::string_view b)
{
    // In a code of one or two characters a single difference is too large a share to mean a
    // similar sound, so short codes have to be equal.
    if (a.size() < 3 || b.size() < 3) {
        return false;
    }
    if (a.size() > b.size()) {
        // Swaps only the local views, so that from here on a is the shorter one.
        std::swap(a, b);
    }
    if (b.size() - a.size() > 1 || a[0] != b[0]) {
        return false;
    }
    // With equal lengths one replaced character is allowed, as in PPMN and PPMT.
    if (a.size() == b.size()) {
        std::size_t diff = 0;
        for (std::size_t k = 0; k < a.size(); ++k) {
            diff += a[k] != b[k] ? 1 : 0;
        }
        return diff <= 1;
    }
    // One deletion from the longer gives the shorter: skip the first mismatch.
    std::size_t k = 0;
    while (k < a.size() && a[k] == b[k]) {
        ++k;
    }
    // For TRL and TRTL the loop stops at position 2, and skipping the second T leaves L on both
    // sides. If the shorter code is used up first, both remainders are empty and the codes are
    // close.
    return a.substr(k) == b.substr(k + 1);
}

bool _phonetic_match(std::string_view a, std::string_view b, bool fuzzy)
{
    const std::string na = _norm(a);
    const std::string nb = _norm(b);
    if (na.empty() || nb.empty()) {
        return false;
    }
    // Equal forms are settled here because the call below computes the codes of both words before
    // sounds_alike can compare anything.
    if (na == nb) {
        return true;
    }
    return sounds_alike(na, codes_of(na), nb, codes_of(nb), fuzzy);
}

double _ratio(std::string_view a, std::string_view b)
{
    return similarity::ratio(a, b);
}

std::shared_ptr<const EntryIndex> _build_index()
{
    std::lock_guard guard(_lock());
    // Collected under the same lock that covers all_entries below, so both see the same user
    // entries.
    std::unordered_set<std::string> user;
    for (const std::string& e : load().entries) {
        user.insert(unicode::lower(e));
    }
    auto index = std::make_shared<EntryIndex>();
    for (const std::string& term : all_entries()) {
        // Very short terms would match too much ordinary text and are left out of correction,
        // although they stay in the stored list.
        if (unicode::length(term) < _MIN_ENTRY_CHARS) {
            continue;
        }
        std::vector<Token> tokens = _tokens(term);
        // The limits are needed by later code: Transcript builds windows only up to this width,
        // RecordFacts uses the token count as an array index, and split_test reads the first
        // token's codes.
        if (tokens.empty() || tokens.size() > _MAX_ENTRY_TOKENS) {
            continue;
        }
        IndexRecord r;
        r.term = term;
        for (Token& t : tokens) {
            // The order of these steps matters: the normal form is read from the token's text
            // before that text is moved away. The joined form has no separators, so "FRS 102"
            // becomes "frs102" and can be compared with text that puts the space elsewhere.
            r.token_norms.push_back(_norm(t.text));
            r.token_codes.push_back(codes_of(r.token_norms.back()));
            r.norm += r.token_norms.back();
            r.tokens.push_back(std::move(t.text));
        }
        // Only terms the user entered get the looser sound test; the built-in list must match on
        // an equal code or on spelling.
        r.fuzzy = user.count(unicode::lower(term)) != 0;
        r.positions = positions_of(r.norm);
        const CountMasks counts = count_masks(r.norm);
        r.counts = counts.ge;
        r.counts_overflow = counts.overflow;
        index->push_back(std::move(r));
    }
    return index;
}

std::shared_ptr<const EntryIndex> _entry_index()
{
    // Holding the lock while building keeps two threads from doing the work twice and keeps
    // entries from changing halfway. The caller receives its own reference and needs no lock
    // afterwards.
    std::lock_guard guard(_lock());
    if (!g_index) {
        g_index = _build_index();
    }
    return g_index;
}

namespace {

// The tokens of one transcript with their normal forms and, on first need,
// their codes; and every window of up to four tokens with its concatenated
// normal form. Built once per correction, so each entry costs only a few
// comparisons per window.
class Transcript
{
public:
    explicit Transcript(std::string_view text)
        : tokens_(_tokens(text))
    {
        const std::size_t n = tokens_.size();
        norms_.reserve(n);
        common_.reserve(n);
        for (const Token& t : tokens_) {
            norms_.push_back(_norm(t.text));
            common_.push_back(_is_common_word(norms_.back()) ? 1 : 0);
        }
        codes_.resize(n);
        // Three tokens give three windows of width 1, two of width 2 and one of width 3. A text
        // shorter than the maximum width simply has no wider windows.
        for (std::size_t w = 1; w <= _MAX_ENTRY_TOKENS && w <= n; ++w) {
            std::vector<Window>& row = windows_[w - 1];
            row.resize(n - w + 1);
            for (std::size_t p = 0; p + w <= n; ++p) {
                Window& win = row[p];
                win.all_common = true;
                std::string key;
                for (std::size_t k = p; k < p + w; ++k) {
                    win.norm += norms_[k];
                    win.all_common = win.all_common && common_[k] != 0;
                    key += norms_[k];
                    // The zero byte marks the token borders, so "ab" + "c" and "a" + "bc" get
                    // different keys although their joined forms are equal. They must be kept
                    // apart because window_test compares sounds token by token.
                    key += '\0';
                }
                win.counts = count_masks(win.norm);
                // Windows with the same token normal forms get the same
                // answer from every test, so each entry tests a class once.
                win.cls = classes_[w - 1].emplace(std::move(key), classes_[w - 1].size()).first->second;
                // A new class is numbered with the count of classes before it, which is also the
                // current size of the position list, so equality means the class is new. For "vat
                // vat return" at width 1 the classes are 0, 0 and 1, with positions {0, 1} and
                // {2}.
                if (win.cls == positions_[w - 1].size()) {
                    positions_[w - 1].emplace_back();
                }
                positions_[w - 1][win.cls].push_back(p);
            }
        }
        merged_codes_.resize(n);
    }

    struct Window
    {
        // The normal forms of the window's tokens joined without spaces, built like the joined
        // form of an index record.
        std::string norm;
        // True only if each token of the window is a common word; a token with an empty normal
        // form makes it false.
        bool all_common = false;
        CountMasks counts;
        std::size_t cls = 0; // class of windows with equal token normal forms
    };
    // Widths count from 1 here and in the accessors below, while the arrays start at 0.
    std::size_t classes(std::size_t width) const { return classes_[width - 1].size(); }
    // The positions of a class's windows, ascending.
    const std::vector<std::size_t>& positions(std::size_t width, std::size_t cls) const
    {
        return positions_[width - 1][cls];
    }

    std::size_t size() const { return tokens_.size(); }
    const Token& token(std::size_t i) const { return tokens_[i]; }
    const std::string& norm(std::size_t i) const { return norms_[i]; }
    bool common(std::size_t i) const { return common_[i] != 0; }
    const Window& window(std::size_t width, std::size_t p) const { return windows_[width - 1][p]; }

    // Computed on first use, since the cheap bounds settle most windows before any code is needed.
    // The call changes the object, so a transcript must not be shared between threads. The vector
    // is never resized after construction, which keeps the returned references valid.
    const std::vector<std::string>& codes(std::size_t i)
    {
        if (!codes_[i]) {
            codes_[i] = codes_of(norms_[i]);
        }
        return *codes_[i];
    }
    // The codes of tokens p and p + 1 read as one word, for split_test. A token must follow p,
    // because the window of width 2 has to exist.
    const std::vector<std::string>& merged_codes(std::size_t p)
    {
        if (!merged_codes_[p]) {
            merged_codes_[p] = codes_of(window(2, p).norm);
        }
        return *merged_codes_[p];
    }

private:
    std::vector<Token> tokens_;
    std::vector<std::string> norms_;
    std::vector<char> common_;
    std::vector<std::optional<std::vector<std::string>>> codes_;
    std::vector<std::optional<std::vector<std::string>>> merged_codes_;
    std::array<std::vector<Window>, _MAX_ENTRY_TOKENS> windows_;
    std::array<std::unordered_map<std::string, std::size_t>, _MAX_ENTRY_TOKENS> classes_;
    std::array<std::vector<std::vector<std::size_t>>, _MAX_ENTRY_TOKENS> positions_;
};

// The index's cheap per-record facts side by side, so that a window can be
// held against every entry in one tight loop.
struct RecordFacts
{
    // These vectors run in parallel and are indexed by the record's number in the index.
    std::vector<std::uint32_t> length;
    std::vector<std::array<std::uint64_t, 4>> counts;
    std::vector<char> overflow;
    std::array<std::vector<std::uint32_t>, _MAX_ENTRY_TOKENS + 1> by_tokens; // record numbers per token count

    explicit RecordFacts(const EntryIndex& index)
    {
        length.reserve(index.size());
        counts.reserve(index.size());
        overflow.reserve(index.size());
        for (std::size_t i = 0; i < index.size(); ++i) {
            const IndexRecord& r = index[i];
            length.push_back(static_cast<std::uint32_t>(r.norm.size()));
            counts.push_back(r.counts);
            overflow.push_back(r.counts_overflow ? 1 : 0);
            // Numbers are appended in ascending order, so each group keeps the index order. Group
            // 0 stays empty, because _build_index drops entries without tokens.
            by_tokens[r.tokens.size()].push_back(static_cast<std::uint32_t>(i));
        }
    }

    // The records of `group` whose ratio to the window may reach 0.6, into
    // `out`; the others surely stay below it.
    void candidates(const Transcript::Window& win,
                    const std::vector<std::uint32_t>& group,
                    std::vector<std::uint32_t>& out) const;
};

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) &&                 \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// The filter is the hot loop of correction; processors with a population-count
// instruction get a copy that uses it. (The clone resolver runs before the
// sanitizer runtimes are ready, so sanitizer builds use the plain version.)
#define TOLVAN_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#define TOLVAN_POPCOUNT(x) static_cast<std::size_t>(__builtin_popcountll(x))
#else
#define TOLVAN_POPCOUNT_CLONES
// Both forms count the same bits, so the choice affects speed and not which records pass.
#define TOLVAN_POPCOUNT(x) popcount64(x)
#endif

TOLVAN_POPCOUNT_CLONES
void RecordFacts::candidates(const Transcript::Window& win,
                             const std::vector<std::uint32_t>& group,
                             std::vector<std::uint32_t>& out) const
{
    const std::size_t la = win.norm.size();
    const CountMasks& w = win.counts;
    for (std::uint32_t i : group) {
        const std::size_t lb = length[i];
        const std::size_t total = la + lb;
        // No more characters can match than the shorter text has. With lengths 6 and 15 at most
        // 2*6/21, about 0.57, is possible, so the record is skipped without looking at its
        // letters.
        if (below(std::min(la, lb), total, 60)) {
            continue;
        }
        // The same rule as in count_bound: when both sides overflow the sum is no bound, and the
        // record goes on to the exact test.
        if (!(w.overflow && overflow[i] != 0)) {
            const auto& c = counts[i];
            std::size_t bound = TOLVAN_POPCOUNT(w.ge[0] & c[0]);
            // Letters occurring twice on both sides are few; skip empty levels.
            if (const std::uint64_t twice = w.ge[1] & c[1]; twice != 0) {
                // A character in set 2 or 3 is also in set 1, so an empty overlap at set 1 means
                // that the higher sets have none either.
                bound += TOLVAN_POPCOUNT(twice) + TOLVAN_POPCOUNT(w.ge[2] & c[2]) +
                         TOLVAN_POPCOUNT(w.ge[3] & c[3]);
            }
            if (below(bound, total, 60)) {
                continue;
            }
        }
        out.push_back(i);
    }
}

// Exact ratio of a window's normal form to the record's, unless a bound shows
// it is below 0.6; absent then. Both bounds (lengths, then the longest common
// subsequence) are upper bounds of the match count, so a rejection never
// changes a result.
std::optional<double> ratio_at_least_floor(const Transcript::Window& win, const IndexRecord& r)
{
    const std::size_t total = win.norm.size() + r.norm.size();
    // Repeats the filter of RecordFacts because _window_matches and _split_matches get here
    // without passing it. The checks run from cheapest to dearest.
    if (below(std::min(win.norm.size(), r.norm.size()), total, 60)) {
        return std::nullopt;
    }
    if (const auto bound = count_bound(win.counts, r.counts, r.counts_overflow);
        bound && below(*bound, total, 60)) {
        return std::nullopt;
    }
    // The position masks hold only 64 characters; for a longer entry this bound would come out too
    // low and could reject a real match, so it is skipped. Unlike the letter counts, it takes the
    // order of the characters into account.
    if (r.norm.size() <= 64 && below(lcs_length(win.norm, r.positions, r.norm.size()), total, 60)) {
        return std::nullopt;
    }
    // "matereality" against "materiality" matches "mater" and "ality", so the ratio is 2*10/22,
    // about 0.91.
    return similarity::ratio_of(similarity::ascii_matches(win.norm, r.norm), total);
}

bool window_test(Transcript& t, std::size_t p, const IndexRecord& r)
{
    const std::size_t n = r.tokens.size();
    const Transcript::Window& win = t.window(n, p);
    if (win.norm.empty() || win.all_common) {
        return false;
    }
    // Equal normal forms are accepted at once, which is how "hmrc" becomes "HMRC": only case or
    // signs differ.
    if (win.norm == r.norm) {
        return true;
    }
    const std::optional<double> ratio = ratio_at_least_floor(win, r);
    // The bounds behind this call use a fixed 0.6. If _PHONETIC_FLOOR were set lower, they would
    // still reject pairs between the new value and 0.6, so the two have to change together.
    if (!ratio || *ratio < _PHONETIC_FLOOR) {
        return false;
    }
    if (*ratio >= _WINDOW_RATIO) {
        return true;
    }
    // Between the two thresholds only a window that sounds like the entry,
    // token by token, is accepted.
    for (std::size_t k = 0; k < n; ++k) {
        // Tokens are compared in pairs by position, and one pair that does not sound alike rejects
        // the window. The codes of transcript tokens are first computed here, for the few windows
        // that get this far.
        if (!sounds_alike(t.norm(p + k), t.codes(p + k), r.token_norms[k], r.token_codes[k], r.fuzzy)) {
            return false;
        }
    }
    return true;
}

bool split_test(Transcript& t, std::size_t p, const IndexRecord& r)
{
    // If one of the two tokens is already the term, merging would swallow its neighbour: "a HMRC"
    // joins to "ahmrc", whose ratio to "hmrc" is 2*4/9, about 0.89, high enough to be accepted and
    // lose the "a".
    if (t.norm(p) == r.norm || t.norm(p + 1) == r.norm) {
        return false;
    }
    // The search in correct has already dropped such pairs, but _split_matches calls this test
    // directly.
    if (t.common(p) && t.common(p + 1)) {
        return false;
    }
    const Transcript::Window& win = t.window(2, p);
    // The plain case of a term heard as two words: "walk through" joins to "walkthrough". One
    // common word among the two does not prevent it.
    if (win.norm == r.norm) {
        return true;
    }
    const std::optional<double> ratio = ratio_at_least_floor(win, r);
    if (!ratio || *ratio < _PHONETIC_FLOOR) {
        return false;
    }
    if (*ratio >= _SPLIT_WORD_RATIO) {
        return true;
    }
    // The record must have exactly one token, as both callers ensure, so its first codes describe
    // the whole term.
    return sounds_alike(win.norm, t.merged_codes(p), r.norm, r.token_codes[0], r.fuzzy);
}

struct Replacement
{
    std::size_t byte_start;
    std::size_t byte_end;
    // Points into the index, so it stays valid only as long as the correction holds its reference
    // to that index.
    const std::string* term;
};

} // namespace

bool _window_matches(const std::vector<std::string>& window, const IndexRecord& record)
{
    if (window.size() != record.tokens.size()) {
        return false;
    }
    std::string text;
    for (const std::string& w : window) {
        text += (text.empty() ? "" : " ") + w;
    }
    Transcript t(text);
    // A given word that itself falls into several tokens, or into none, would shift the positions,
    // so such a window is no match.
    if (t.size() != window.size()) {
        return false;
    }
    return window_test(t, 0, record);
}

bool _split_matches(const std::string& first, const std::string& second, const IndexRecord& record)
{
    if (record.tokens.size() != 1) {
        return false;
    }
    Transcript t(first + " " + second);
    // Each argument has to form exactly one token, for otherwise position 0 would not describe the
    // given pair.
    if (t.size() != 2) {
        return false;
    }
    return split_test(t, 0, record);
}

std::string correct(std::string_view text)
{
    if (text.empty()) {
        return std::string(text);
    }
    // This reference has to live until the end of the function: the replacements point at terms
    // inside the index, which another thread may drop from the shared cache meanwhile.
    const std::shared_ptr<const EntryIndex> index = _entry_index();
    if (index->empty()) {
        return std::string(text);
    }
    Transcript t(text);
    const std::size_t n = t.size();
    const RecordFacts facts(*index);

    // First, which window classes each entry accepts. Whether a window is
    // accepted does not depend on which tokens are claimed, so this can run
    // window class by window class; cheap bounds drop most pairs.
    std::vector<std::vector<std::uint32_t>> own(index->size());   // classes of the entry's own width
    std::vector<std::vector<std::uint32_t>> split(index->size()); // two-token classes, one-token entries
    std::vector<std::uint32_t> candidates;
    for (std::size_t width = 1; width <= _MAX_ENTRY_TOKENS && width <= n; ++width) {
        for (std::size_t cls = 0; cls < t.classes(width); ++cls) {
            // Windows of one class have the same token normal forms, so testing the first one
            // decides for all of them; the other positions come back in when claims are made.
            const std::size_t p = t.positions(width, cls).front();
            const Transcript::Window& win = t.window(width, p);
            if (win.norm.empty() || win.all_common) {
                continue; // rejected by both tests
            }
            candidates.clear();
            facts.candidates(win, facts.by_tokens[width], candidates);
            for (std::uint32_t i : candidates) {
                if (window_test(t, p, (*index)[i])) {
                    own[i].push_back(static_cast<std::uint32_t>(cls));
                }
            }
            // Pairs of tokens are also tried against entries of a single token, for terms that
            // were heard as two words.
            if (width == 2) {
                candidates.clear();
                facts.candidates(win, facts.by_tokens[1], candidates);
                for (std::uint32_t i : candidates) {
                    if (split_test(t, p, (*index)[i])) {
                        split[i].push_back(static_cast<std::uint32_t>(cls));
                    }
                }
            }
        }
    }

    // Then the claims, in index order: for each entry its own width, then (for
    // a one-token entry) two tokens; within a width, left to right.
    std::vector<char> claimed(n, 0);
    std::vector<Replacement> replacements;
    std::vector<std::size_t> spots;
    for (std::size_t i = 0; i < index->size(); ++i) {
        const IndexRecord& r = (*index)[i];
        const std::size_t width_own = r.tokens.size();
        for (int pass = 0; pass < 2; ++pass) {
            // The second pass finds something only for entries of one token, since the split lists
            // are filled from that group alone.
            const std::vector<std::uint32_t>& accepted = pass == 0 ? own[i] : split[i];
            const std::size_t width = pass == 0 ? width_own : 2;
            if (accepted.empty()) {
                continue;
            }
            spots.clear();
            for (std::uint32_t cls : accepted) {
                const auto& ps = t.positions(width, cls);
                spots.insert(spots.end(), ps.begin(), ps.end());
            }
            // The positions were collected class by class and are ascending only within a class;
            // sorting restores the order from left to right, which decides between overlapping
            // windows.
            std::sort(spots.begin(), spots.end());
            for (std::size_t p : spots) {
                bool free = true;
                for (std::size_t k = p; k < p + width; ++k) {
                    // One claimed token blocks the whole window, so the replaced stretches never
                    // overlap, and an earlier entry keeps what it took.
                    free = free && claimed[k] == 0;
                }
                if (!free) {
                    continue;
                }
                // The stretch runs from the first byte of the first token to the end of the last,
                // so spaces and punctuation between the tokens are replaced too, while those
                // around the window stay.
                const std::size_t b0 = t.token(p).byte_start;
                const std::size_t b1 = t.token(p + width - 1).byte_end;
                // A stretch already written exactly like the term stays, and
                // its tokens stay free for other entries.
                if (text.substr(b0, b1 - b0) == r.term) {
                    continue;
                }
                replacements.push_back({b0, b1, &r.term});
                for (std::size_t k = p; k < p + width; ++k) {
                    claimed[k] = 1;
                }
            }
        }
    }
    if (replacements.empty()) {
        return std::string(text);
    }
    // Working from the end keeps the remaining offsets valid. In "walk through by hmrc" the
    // stretches are bytes 16 to 20 and 0 to 12; replacing the first words beforehand would shorten
    // the text by one byte and move "hmrc" to 15.
    std::sort(replacements.begin(), replacements.end(),
              [](const Replacement& l, const Replacement& r) { return l.byte_start > r.byte_start; });
    std::string out(text);
    for (const Replacement& rep : replacements) {
        out.replace(rep.byte_start, rep.byte_end - rep.byte_start, *rep.term);
    }
    return out;
}

bool is_plausible_new_term(std::string_view original_word, std::string_view edited_word)
{
    const std::string original = unicode::trim(original_word);
    const std::string edited = unicode::trim(edited_word);
    // A change of case alone is not treated as a new term.
    if (original.empty() || edited.empty() || equal_ignoring_case(original, edited)) {
        return false;
    }
    if (_is_common_word(_norm(edited)) || unicode::length(edited) < _MIN_ENTRY_CHARS) {
        return false;
    }
    {
        // One lock covers both checks, so the entries and the declined list are seen in the same
        // state; is_declined takes the lock again, which the recursive mutex allows.
        std::lock_guard guard(_lock());
        for (const std::string& e : load().entries) {
            if (equal_ignoring_case(e, edited)) {
                return false;
            }
        }
        if (is_declined(edited)) {
            return false;
        }
    }
    const std::u32string chars = unicode::decode(edited);
    // A capital at the start is taken as the sign of a name and accepted whatever the old word
    // was. The text is not empty at this point, so the first character exists.
    if (unicode::is_upper(chars[0])) {
        return true;
    }
    // A word in lower case has to resemble the one it replaces, in sound or in spelling, since a
    // different word is more likely a rewrite than a corrected mishearing. "prepaiments" changed
    // to "prepayments" passes with 2*10/22, about 0.91.
    return _phonetic_match(original, edited, true) ||
           _ratio(_norm(original), _norm(edited)) >= _PHONETIC_FLOOR;
}

} // namespace tolvan::dictionary
