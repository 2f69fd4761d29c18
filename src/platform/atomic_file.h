#pragma once
// Replacing a file so that readers only ever see the old or the new contents.
//
// Every writer of one path holds that path's lock (one re-entrant lock per file
// in this process), writes a temporary file next to the target, flushes it to
// disk and renames it over the target. Any thread may call these.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::platform {

// The process-wide lock of one file. The same path always gives the same lock;
// it is re-entrant so a read-modify-write can call the plain writer inside it.
std::recursive_mutex& file_lock(const std::filesystem::path& path);

// Writes `bytes` to `path` atomically under the path's lock. Returns false (and
// leaves the old file untouched) when any step fails.
bool write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file; absent when it is missing or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

} // namespace tolvan::platform
