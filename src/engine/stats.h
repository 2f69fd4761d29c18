#pragma once
// Usage statistics: words, dictations and speaking time, in total and per day,
// kept in "stats.json" in the data folder and read afresh at every use.
//
// Thread use: any thread. Every read-modify-write of the file holds the file's
// lock, so concurrent counts never lose each other's update.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::stats {

using Map = nlohmann::ordered_json;

inline constexpr int TYPING_WPM = 40;
inline constexpr std::string_view STATS_FILE = "stats.json";

std::filesystem::path stats_path();

// The statistics with the file's members laid over the defaults ("days" {},
// totals 0, "total_speech_seconds" 0.0); the defaults alone for a missing or
// damaged file.
Map load_stats();

// Rewrites the file; a file-system failure is ignored.
void save_stats(const Map& stats);

// Counts one inserted dictation under `day` (a day key) and returns the map
// as saved.
Map record_dictation(std::string_view text, double seconds, std::string_view day);

// The dashboard's headline numbers. With no map, or an empty one, reads the file.
Map summary(const Map& stats = Map());

// (day key, words) for the last `n` keys of `days`, in their order.
std::vector<std::pair<std::string, std::int64_t>>
last_n_days(int n, std::string_view today, const std::vector<std::string>& days);

// The number of pieces between runs of Unicode whitespace.
std::int64_t count_words(std::string_view text);

// The day key of a local date: "%Y-%m-%d".
std::string day_key(int year, int month, int day);
// Today's day key in local time.
std::string today_key();
// The `n` local day keys ending today, oldest first.
std::vector<std::string> last_days(int n);

} // namespace tolvan::stats
