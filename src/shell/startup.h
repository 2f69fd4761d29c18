#pragma once
// Launch at sign-in. The presence of one entry is the whole state of the
// feature: on Windows the value "Tolvan" under the per-user Run key, on Linux the
// XDG autostart entry "Tolvan.desktop" in the user's autostart folder. Either
// holds the launch command, the quoted path of the running executable. Other
// systems report off and cannot switch it on. The `autostart` setting plays no
// part.
//
// Thread use: any thread; the dashboard calls these on the user-interface thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvan::startup {

inline constexpr std::wstring_view _RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::wstring_view _VALUE_NAME = L"Tolvan";
inline constexpr std::string_view DESKTOP_ENTRY_NAME = "Tolvan.desktop";

// True when the entry exists, whatever it holds.
bool is_enabled();

// Writes or removes the entry and returns the resulting state: the requested
// one, or the real one (is_enabled) when writing failed.
bool set_enabled(bool enabled);

// The running executable's full path in double quotes.
std::string _exe_command();

// Linux: the autostart folder ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart) and the entry written there for an executable.
std::filesystem::path _autostart_dir();
std::string _desktop_entry(const std::filesystem::path& executable);

} // namespace tolvan::startup
