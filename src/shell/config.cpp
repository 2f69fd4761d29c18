/*
 * Finds the configuration folder, reads and writes the settings file, and keeps the settings in an
 * object that several threads can share. load_config lays the stored values over DEFAULTS, and
 * format_config turns a map back into the text of the file. Settings guards its map with a mutex
 * and hands out copies, so no caller holds a reference into it. set and replace change memory
 * alone; the file follows with save or set_and_save.
 */
#include "shell/config.h"

#include "platform/atomic_file.h"
#include "shell/data_file.h"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <cwchar>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace tolvan::config {

namespace fs = std::filesystem;

const Map DEFAULTS = {
    {"onboarded", false},
    {"hotkey", "key:right ctrl"},
    {"cleanup", false},
    {"output_mode", "paste"},
    {"autostart", false},
    {"audit_mode", false},
    {"audit_model", "nuextract-2.0-2b"},
    {"dictionary_enabled", true},
    {"writing_commands", true},
    {"branding", nullptr},
};

namespace {

// An environment variable as a path; empty when unset or empty.
fs::path env_path(const char* name)
{
#ifdef _WIN32
    // Widening character by character is enough because the names passed in are plain ASCII. The
    // wide lookup keeps characters in the value that the system's narrow code page lacks.
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = _wgetenv(wide.c_str());
    if (value == nullptr || *value == L'\0') {
        return {};
    }
    return fs::path(value);
#else
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return {};
    }
    return fs::path(value);
#endif
}

fs::path home_folder()
{
#ifdef _WIN32
    fs::path home = env_path("USERPROFILE");
    if (home.empty()) {
        fs::path drive = env_path("HOMEDRIVE");
        // HOMEPATH has a root directory but no drive, so joining keeps the drive: C: and \Users\me
        // give C:\Users\me.
        home = drive / env_path("HOMEPATH");
    }
    return home;
#else
    fs::path home = env_path("HOME");
    if (home.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
            home = pw->pw_dir;
        }
    }
    return home;
#endif
}

// The first variable that is set and not empty wins; with neither, the home folder serves.
fs::path base_folder()
{
    for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
        if (fs::path p = env_path(name); !p.empty()) {
            return p;
        }
    }
    return home_folder();
}

} // namespace

// More than a lookup: a call may move the former folder or create the new one.
fs::path _config_dir()
{
    const fs::path base = base_folder();
    const fs::path dir = base / fs::path(std::string(APP_NAME));
    const fs::path former = base / fs::path(std::string(FORMER_APP_NAME));
    std::error_code ec;
    // This has to precede create_directories, since the move is made just when the new folder does
    // not exist yet. A folder already in use is therefore not replaced by the former one.
    if (!fs::exists(dir, ec) && fs::is_directory(former, ec)) {
        fs::rename(former, dir, ec); // a failed move is not fatal: we start afresh
    }
    fs::create_directories(dir, ec);
    return dir;
}

fs::path config_path()
{
    return _config_dir() / fs::path(std::string(CONFIG_FILE));
}

Map load_config()
{
    Map map = DEFAULTS;
    if (auto file = data_file::read_object(config_path())) {
        // Stored values win key by key: a file holding just cleanup as true changes that entry and
        // leaves hotkey at its default. Keys that DEFAULTS lacks are kept too.
        for (auto& [key, value] : file->items()) {
            map[key] = value;
        }
    }
    return map;
}

std::string format_config(const Map& map)
{
    Map ordered = Map::object();
    for (const auto& [key, value] : DEFAULTS.items()) {
        if (auto it = map.find(key); it != map.end()) {
            ordered[key] = *it;
        }
    }
    // Keys unknown to DEFAULTS are added after the known ones, so saving does not lose them.
    for (const auto& [key, value] : map.items()) {
        if (!DEFAULTS.contains(key)) {
            ordered[key] = value;
        }
    }
    return data_file::dump(ordered);
}

bool save_config(const Map& map)
{
    return platform::write_file_atomic(config_path(), format_config(map));
}

// Null, zero and empty strings, arrays and objects count as off. A string is judged by its length
// alone, so "0" is on.
bool is_on(const Map& value)
{
    switch (value.type()) {
    case Map::value_t::null:
        return false;
    case Map::value_t::boolean:
        return value.get<bool>();
    case Map::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case Map::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case Map::value_t::number_float:
        return value.get<double>() != 0.0;
    case Map::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case Map::value_t::array:
    case Map::value_t::object:
        return !value.empty();
    default:
        return true;
    }
}

Settings::Settings(Map initial) : map_(std::move(initial))
{
    // Keeps map_ a JSON object, which set() needs in order to index it by key.
    if (!map_.is_object()) {
        map_ = DEFAULTS;
    }
}

Map Settings::get(std::string_view key, const Map& fallback) const
{
    std::lock_guard guard(mutex_);
    auto it = map_.find(key);
    // A stored null counts as present, so the default branding entry yields null and not the
    // fallback.
    return it == map_.end() ? fallback : *it;
}

bool Settings::on(std::string_view key, bool missing) const
{
    std::lock_guard guard(mutex_);
    auto it = map_.find(key);
    return it == map_.end() ? missing : is_on(*it);
}

std::string Settings::text(std::string_view key, std::string_view fallback) const
{
    std::lock_guard guard(mutex_);
    auto it = map_.find(key);
    // A value of another type also gives the fallback; the number 5 does not become "5".
    if (it == map_.end() || !it->is_string()) {
        return std::string(fallback);
    }
    return it->get<std::string>();
}

void Settings::set(std::string_view key, Map value)
{
    std::lock_guard guard(mutex_);
    map_[std::string(key)] = std::move(value);
}

// The result speaks of the file alone: when the write fails, the new value still stays in memory.
bool Settings::set_and_save(std::string_view key, Map value)
{
    set(key, std::move(value));
    return save();
}

void Settings::replace(Map map)
{
    std::lock_guard guard(mutex_);
    map_ = map.is_object() ? std::move(map) : DEFAULTS;
}

bool Settings::save() const
{
    // The file lock is held across the snapshot and the write, so the save that
    // writes last also saw the latest map.
    const fs::path path = config_path();
    std::lock_guard file_guard(platform::file_lock(path));
    // snapshot() holds mutex_ just long enough to copy the map, so other threads can use the
    // settings while the file is written.
    const std::string text = format_config(snapshot());
    return platform::write_file_atomic(path, text);
}

Map Settings::snapshot() const
{
    std::lock_guard guard(mutex_);
    return map_;
}

} // namespace tolvan::config
