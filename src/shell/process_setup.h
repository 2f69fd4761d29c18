#pragma once
// What the process does before the controller takes over (part of the `app`
// module's start-up): the log file for a process started without standard
// output or error, the last-chance handlers for an error or a crash that
// escapes everything else, the Windows application identity and the removal
// of the former program's leftovers.
//
// Thread use: the main thread, before the event loop starts.

#include <filesystem>
#include <string_view>

namespace tolvan::app {

inline constexpr std::string_view LOG_FILE = "tolvan.log";
inline constexpr std::wstring_view APP_USER_MODEL_ID = L"Tolvan.Dictation";
inline constexpr std::wstring_view LEGACY_IMAGE = L"hovra.exe";
inline constexpr std::wstring_view LEGACY_RUN_VALUE = L"Hovra";
inline constexpr std::wstring_view LEGACY_SHORTCUT = L"Hovra Dictation.lnk";

// The log file in the data folder.
std::filesystem::path _log_path();

// When standard output or standard error is missing (a windowed program has
// neither), points the missing ones at "tolvan.log" in the data folder,
// appended to and flushed at every line end; at the null device when the log
// cannot be opened. Does nothing when both exist.
void _ensure_streams();

// The last-chance handlers: an error that escapes main (std::terminate) and a
// crash signal both append what happened to "tolvan.log" and write it to
// standard error, then end the process with a failure status.
void _install_last_chance_handlers();

// Windows: the explicit application user model id "Tolvan.Dictation", so the
// taskbar groups the windows under the program's own icon. Elsewhere nothing.
void _set_windows_app_id();

// Windows: ends a running "hovra.exe", deletes the Run value "Hovra" and the
// start-up shortcut "Hovra Dictation.lnk"; each step on its own, failures
// ignored. Elsewhere nothing.
void _cleanup_legacy_hovra();

} // namespace tolvan::app
