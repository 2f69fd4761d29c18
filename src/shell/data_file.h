#pragma once
// The shared format of the program's own JSON data files (settings, statistics,
// dictionary): two-space indentation, one member per line, ": " after a key,
// "," at line ends, every non-ASCII character as a \u escape (surrogate pairs
// beyond the basic plane), no newline after the closing brace.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace tolvan::data_file {

using Json = nlohmann::ordered_json;

// The file's top-level object, members in file order; absent when the file is
// missing, unreadable, not UTF-8, not JSON, or not an object.
std::optional<Json> read_object(const std::filesystem::path& path);

// Parses text the same way read_object parses a file.
std::optional<Json> parse_object(const std::string& text);

// The file text for a value.
std::string dump(const Json& value);

// Replaces the file atomically under its lock; false when writing failed.
bool write(const std::filesystem::path& path, const Json& value);

} // namespace tolvan::data_file
