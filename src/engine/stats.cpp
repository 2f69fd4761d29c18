/*
 * Keeps running totals and per-day counts of dictated words in a JSON file and derives the figures
 * shown from them. record_dictation loads the file, adds one dictation and saves it again; summary
 * and last_n_days only read. The public load, save and record functions take the file's lock,
 * while the helpers ending in _unlocked expect it to be held already. Members that are missing or
 * of the wrong type count as zero, so a damaged file still gives usable numbers.
 */
#include "engine/stats.h"

#include "platform/atomic_file.h"
#include "shell/config.h"
#include "shell/data_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tolvan::stats {

namespace fs = std::filesystem;

namespace {

Map defaults()
{
    return Map{
        {"days", Map::object()}, {"total_words", 0}, {"total_dictations", 0}, {"total_speech_seconds", 0.0}};
}

// Decodes one UTF-8 code point at `i`, advancing `i`; an invalid byte decodes to
// itself so that it never counts as whitespace.
char32_t next_code_point(std::string_view s, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        // A sequence cut off by the end of the text is reported like a bad continuation byte.
        if (i + k >= s.size()) {
            return -1;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The leading byte gives the length, and 0 marks a byte that cannot start a sequence. E3 80 80
    // has length 3 and decodes to 0x3000, the ideographic space.
    int len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        int c = cont(static_cast<std::size_t>(k));
        if (c < 0) {
            len = 0;
            break;
        }
        cp = (cp << 6) | static_cast<char32_t>(c);
    }
    // Malformed input yields U+FFFD, which is_space rejects, and moves on by one byte, so the
    // caller's loop always makes progress.
    if (len == 0) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

// Whitespace as Unicode (and Python's str.split) defines it.
bool is_space(char32_t c)
{
    // U+200B, the zero-width space, lies just outside the 0x2000 range and so counts as part of a
    // word.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Adds `n` to a counter member, keeping a float a float; anything that is not
// a number counts as 0.
void add_count(Map& object, const char* key, std::int64_t n)
{
    auto it = object.find(key);
    // Floats are tested first because is_number() accepts them too, and the integer branch would
    // cut 2.5 down to 2.
    if (it != object.end() && it->is_number_float()) {
        *it = it->get<double>() + static_cast<double>(n);
    } else if (it != object.end() && it->is_number()) {
        *it = it->get<std::int64_t>() + n;
    } else {
        object[key] = n;
    }
}

double number_or_zero(const Map& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

Map load_unlocked(const fs::path& path)
{
    // Values from the file override the defaults one by one. Members unknown to this code are kept
    // and written back on the next save, and an unreadable file leaves the plain defaults.
    Map stats = defaults();
    if (auto file = data_file::read_object(path)) {
        for (auto& [key, value] : file->items()) {
            stats[key] = value;
        }
    }
    return stats;
}

// Takes a copy, so the conversion below does not touch the caller's object.
void save_unlocked(const fs::path& path, Map stats)
{
    // Speaking time is always written as a real number ("0.0", "12.5").
    if (auto it = stats.find("total_speech_seconds"); it != stats.end() && it->is_number_integer()) {
        *it = it->get<double>();
    }
    platform::write_file_atomic(path, data_file::dump(stats));
}

std::tm local_time(std::time_t t)
{
    std::tm tm{};
#ifdef _WIN32
    // The two platforms' thread-safe variants take their arguments in opposite order.
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

} // namespace

fs::path stats_path()
{
    return config::_config_dir() / fs::path(std::string(STATS_FILE));
}

Map load_stats()
{
    const fs::path path = stats_path();
    std::lock_guard guard(platform::file_lock(path));
    return load_unlocked(path);
}

void save_stats(const Map& stats)
{
    const fs::path path = stats_path();
    std::lock_guard guard(platform::file_lock(path));
    // Anything but an object is replaced by empty defaults, which resets the stored totals.
    save_unlocked(path, stats.is_object() ? stats : defaults());
}

Map record_dictation(std::string_view text, double seconds, std::string_view day)
{
    const std::int64_t words = count_words(text);
    const fs::path path = stats_path();
    // Held from the load to the save; otherwise two dictations recorded at once could overwrite
    // each other's counts.
    std::lock_guard guard(platform::file_lock(path));

    Map stats = load_unlocked(path);
    add_count(stats, "total_words", words);
    add_count(stats, "total_dictations", 1);
    // A negative duration adds nothing. The sum is a double, so the member stays a real number.
    stats["total_speech_seconds"] = number_or_zero(stats, "total_speech_seconds") + std::max(0.0, seconds);

    Map& days = stats["days"];
    // A value of the wrong type is replaced, since indexing it by day would fail.
    if (!days.is_object()) {
        days = Map::object();
    }
    Map& record = days[std::string(day)];
    if (!record.is_object()) {
        record = Map{{"words", 0}, {"dictations", 0}};
    }
    // A record that lacks one of these members gets it here.
    add_count(record, "words", words);
    add_count(record, "dictations", 1);

    save_unlocked(path, stats);
    return stats;
}

Map summary(const Map& given)
{
    // An empty or non-object argument means the stored statistics are loaded instead.
    const Map stats = (given.is_object() && !given.empty()) ? given : load_stats();
    const double words = number_or_zero(stats, "total_words");
    const double speaking_minutes = number_or_zero(stats, "total_speech_seconds") / 60.0;
    // nearbyint rounds halves to the even neighbour in the default rounding mode.
    const std::int64_t wpm =
        speaking_minutes > 0 ? static_cast<std::int64_t>(std::nearbyint(words / speaking_minutes)) : 0;
    const double typing_minutes = words / TYPING_WPM;
    // Speech slower than typing shows as no time saved rather than a negative amount.
    const double saved = std::max(0.0, typing_minutes - speaking_minutes);

    auto integer = [&](const char* key) -> Map {
        auto it = stats.find(key);
        if (it == stats.end() || !it->is_number()) {
            return 0;
        }
        // Returned as stored, so a total kept as a float stays a float.
        return *it;
    };
    return Map{{"total_words", integer("total_words")},
               {"total_dictations", integer("total_dictations")},
               {"avg_wpm", wpm},
               {"time_saved_minutes", saved},
               {"time_saved_hours", saved / 60.0}};
}

std::vector<std::pair<std::string, std::int64_t>>
last_n_days(int n, std::string_view /*today*/, const std::vector<std::string>& days)
{
    const Map stats = load_stats();
    const Map* records = nullptr;
    if (auto it = stats.find("days"); it != stats.end() && it->is_object()) {
        records = &*it;
    }
    const std::size_t count = static_cast<std::size_t>(std::max(0, n));
    // Keeps the tail of the list: with 30 days and n = 7 it starts at index 23. A list shorter
    // than n is used whole, and a negative n gives an empty result.
    const std::size_t first = days.size() > count ? days.size() - count : 0;

    std::vector<std::pair<std::string, std::int64_t>> result;
    for (std::size_t i = first; i < days.size(); ++i) {
        // Days without a usable record still get an entry with 0, so the result has one item for
        // every day asked for.
        std::int64_t words = 0;
        if (records != nullptr) {
            if (auto rec = records->find(days[i]); rec != records->end() && rec->is_object()) {
                if (auto w = rec->find("words"); w != rec->end() && w->is_number()) {
                    words = w->get<std::int64_t>();
                }
            }
        }
        result.emplace_back(days[i], words);
    }
    return result;
}

std::int64_t count_words(std::string_view text)
{
    std::int64_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        const bool space = is_space(next_code_point(text, i));
        // A word is counted where it begins, so runs of spaces and spaces at either end add
        // nothing: " a  b" gives 2.
        if (!space && !in_word) {
            ++words;
        }
        in_word = !space;
    }
    return words;
}

std::string day_key(int year, int month, int day)
{
    char buffer[32];
    // Zero padding makes four-digit years sort in date order as plain text.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
    return buffer;
}

std::string today_key()
{
    const std::tm tm = local_time(std::time(nullptr));
    // The C library counts years from 1900 and months from 0.
    return day_key(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::vector<std::string> last_days(int n)
{
    std::vector<std::string> keys;
    const std::tm today = local_time(std::time(nullptr));
    // Runs from the oldest day to today, and yields nothing when n is 0 or less.
    for (int back = n - 1; back >= 0; --back) {
        // Noon of the wanted day, normalised by mktime: immune to DST shifts.
        std::tm tm = today;
        tm.tm_hour = 12;
        tm.tm_min = 0;
        tm.tm_sec = 0;
        // Lets mktime work out whether daylight saving applies on that day instead of reusing
        // today's setting.
        tm.tm_isdst = -1;
        // May reach zero or below; mktime carries it into the previous month. On 1 March of a
        // common year, going back 2 gives day -1, which becomes 27 February.
        tm.tm_mday -= back;
        std::mktime(&tm);
        keys.push_back(day_key(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
    }
    return keys;
}

} // namespace tolvan::stats
