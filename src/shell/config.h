#pragma once
// The settings store and the data folder.
//
// The data folder "Tolvan" lives under LOCALAPPDATA, else APPDATA, else the
// home folder; every file the program writes is in it. "config.json" there holds
// the settings map: the known keys of DEFAULTS in table order, then any others
// in the order they were read.
//
// Thread use: the free functions may be called from any thread. The shared map
// lives in a Settings object, which serialises reads, changes and saves.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvan::config {

using Map = nlohmann::ordered_json;

inline constexpr std::string_view APP_NAME = "Tolvan";
inline constexpr std::string_view FORMER_APP_NAME = "Hovra";
inline constexpr std::string_view CONFIG_FILE = "config.json";

// The ten known settings with their defaults, in file order.
extern const Map DEFAULTS;

// The data folder; moves the former folder into place once and creates the
// folder. The path is returned even when it could not be created.
std::filesystem::path _config_dir();
std::filesystem::path config_path();

// DEFAULTS with the file's members laid over them; the defaults alone when the
// file is missing or damaged. Never fails.
Map load_config();

// Writes the whole map (known keys first, in DEFAULTS order). True when the
// file was written; the previous file stays intact when writing fails.
bool save_config(const Map& map);

// The file text save_config writes for a map.
std::string format_config(const Map& map);

// The truth value of a setting: anything but false, null, 0, "", [] and {}.
bool is_on(const Map& value);

// The process's one settings map, shared by the controller, the engine and the
// windows. Every member function is safe to call from any thread.
class Settings
{
public:
    explicit Settings(Map initial = DEFAULTS);
    static Settings load() { return Settings(load_config()); }

    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    Settings(Settings&& other) noexcept : map_(other.snapshot()) {}

    // The value of a key, or `fallback` when the map lacks it.
    Map get(std::string_view key, const Map& fallback = nullptr) const;
    // The truth value of a key, `missing` when the map lacks it.
    bool on(std::string_view key, bool missing = false) const;
    // A text setting, or `fallback` when missing or not text.
    std::string text(std::string_view key, std::string_view fallback = "") const;

    void set(std::string_view key, Map value);
    // Changes one key and saves the whole map; false when the save failed.
    bool set_and_save(std::string_view key, Map value);
    // Replaces the whole map (sign-out writes a fresh copy of the defaults).
    void replace(Map map);

    // Saves the current map. Concurrent saves are ordered so that the file ends
    // with the latest state of the map.
    bool save() const;

    Map snapshot() const;

private:
    mutable std::mutex mutex_;
    Map map_;
};

} // namespace tolvan::config
