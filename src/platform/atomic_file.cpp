/*
 * Replaces and reads whole files. A write takes the lock that file_lock() keeps for the path,
 * fills a uniquely named temporary file, flushes and closes it, then renames it over the target.
 * read_file() takes no lock and relies on that rename to see complete contents.
 */
#include "platform/atomic_file.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#define TOLVAN_GETPID _getpid
#else
#include <unistd.h>
#define TOLVAN_GETPID getpid
#endif

namespace tolvan::platform {

namespace fs = std::filesystem;

namespace {

std::string lock_key(const fs::path& path)
{
    // Makes different spellings of one path share a lock: in /data, "x/../a.json" and "a.json"
    // both give "/data/a.json". The normalising is purely textual, so the file need not exist yet.
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) {
        abs = path;
    }
    return abs.lexically_normal().string();
}

bool flush_to_disk(std::FILE* f)
{
    // fflush hands the C library's buffer to the system; only then can the next call push all of
    // it to the disk.
    if (std::fflush(f) != 0) {
        return false;
    }
#ifdef _WIN32
    return _commit(_fileno(f)) == 0;
#else
    return fsync(fileno(f)) == 0;
#endif
}

} // namespace

std::recursive_mutex& file_lock(const fs::path& path)
{
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::recursive_mutex>> registry;
    // Guards only the lookup, not the file's own lock. Entries are never erased, so the returned
    // reference stays valid after this guard is released.
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[lock_key(path)];
    if (!slot) {
        slot = std::make_unique<std::recursive_mutex>();
    }
    return *slot;
}

bool write_file_atomic(const fs::path& path, std::string_view bytes)
{
    static std::atomic<unsigned> counter{0};
    std::lock_guard guard(file_lock(path));

    // The process id and counter keep concurrent writers apart, as in "a.json.tmp-4021-7". Staying
    // in the target's directory keeps the rename within one file system.
    fs::path tmp = path;
    tmp += ".tmp-" + std::to_string(TOLVAN_GETPID()) + "-" + std::to_string(counter.fetch_add(1));

#ifdef _WIN32
    std::FILE* f = _wfopen(tmp.c_str(), L"wb");
#else
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
#endif
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The call stands left of && so that it runs even after a short write; likewise the file is
    // closed on every path, and before the rename.
    ok = flush_to_disk(f) && ok;
    ok = (std::fclose(f) == 0) && ok;

    std::error_code ec;
    if (ok) {
        // std::filesystem::rename replaces an existing target on every platform
        // (MoveFileEx with MOVEFILE_REPLACE_EXISTING on Windows).
        fs::rename(tmp, path, ec);
        ok = !ec;
    }
    if (!ok) {
        fs::remove(tmp, ec);
    }
    return ok;
}

std::optional<std::string> read_file(const fs::path& path)
{
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream buffer;
    // An empty file sets the fail bit on buffer, not on in, so it gives an empty string rather
    // than an absent result.
    buffer << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return std::move(buffer).str();
}

} // namespace tolvan::platform
