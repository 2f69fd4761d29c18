/*
 * Registers or removes the running executable as a per-user launch entry and reports whether that
 * entry exists. Writing starts from the path of the current process: the Windows branch quotes it
 * and stores it as UTF-16 in a registry value, while the Linux branch escapes it into a desktop
 * entry that is written atomically. No state is kept in memory; when a change fails, the setter
 * asks the system again and returns what it finds there. Other platforms get stubs that answer
 * false.
 */
#include "shell/startup.h"

#include "platform/atomic_file.h"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace tolvan::startup {

namespace {

fs::path executable_path()
{
#ifdef _WIN32
    // GetModuleFileNameW cuts off a path that does not fit and then returns the buffer size, so
    // only a smaller count proves the path is whole. The buffer doubles until that holds, for
    // instance from 260 to 520 characters.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
#endif
}

#ifdef _WIN32
std::wstring widen(const std::string& utf8)
{
    if (utf8.empty()) {
        return {};
    }
    // The first call only measures and the second fills. The length is passed explicitly, so
    // neither the count nor the result includes a terminating null.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}
#endif

} // namespace

std::string _exe_command()
{
    const fs::path exe = executable_path();
    const auto text = exe.u8string();
    return "\"" + std::string(text.begin(), text.end()) + "\"";
}

fs::path _autostart_dir()
{
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the folder under HOME is
    // used instead.
    if (config_home != nullptr && fs::path(config_home).is_absolute()) {
        return fs::path(config_home) / "autostart";
    }
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "") / ".config" / "autostart";
}

std::string _desktop_entry(const fs::path& executable)
{
    // Exec holds one quoted argument: inside the quotes ", `, $ and \ take a
    // backslash; then the string-value rules double every backslash, and %
    // (a field code) is written %%.
    const auto raw = executable.u8string();
    std::string quoted = "\"";
    for (const char8_t c8 : raw) {
        const char c = static_cast<char>(c8);
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // This second pass must come after the quoting, so that it also doubles the backslashes added
    // there. For example, a$b becomes a\$b and then a\\$b, and a backslash in the path ends up as
    // four. A newline is replaced here, so its own backslash stays single.
    std::string exec;
    for (const char c : quoted) {
        if (c == '\\') {
            exec += "\\\\";
        } else if (c == '%') {
            exec += "%%";
        } else if (c == '\n') {
            exec += "\\n";
        } else {
            exec += c;
        }
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tolvan\n"
           "Comment=Push-to-talk dictation\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

#ifdef _WIN32

bool is_enabled()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, std::wstring(_RUN_KEY).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    // With null type and data pointers the query only tests that the value exists.
    const LSTATUS status =
        RegQueryValueExW(key, std::wstring(_VALUE_NAME).c_str(), nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool set_enabled(bool enabled)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, std::wstring(_RUN_KEY).c_str(), 0, KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
        return is_enabled();
    }
    LSTATUS status = ERROR_SUCCESS;
    if (enabled) {
        const std::wstring command = widen(_exe_command());
        // The size of a REG_SZ value is given in bytes and includes the terminating null, hence
        // the extra character.
        status = RegSetValueExW(key, std::wstring(_VALUE_NAME).c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(command.c_str()),
                                static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    } else {
        status = RegDeleteValueW(key, std::wstring(_VALUE_NAME).c_str());
        // A value that is already gone is the state asked for, so switching off twice succeeds.
        if (status == ERROR_FILE_NOT_FOUND) {
            status = ERROR_SUCCESS;
        }
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? enabled : is_enabled();
}

#elif defined(__linux__)

bool is_enabled()
{
    std::error_code ec;
    return fs::exists(_autostart_dir() / DESKTOP_ENTRY_NAME, ec);
}

bool set_enabled(bool enabled)
{
    const fs::path entry = _autostart_dir() / DESKTOP_ENTRY_NAME;
    std::error_code ec;
    if (enabled) {
        // An error here needs no check of its own: without the folder the write below fails, and
        // the real state is returned.
        fs::create_directories(entry.parent_path(), ec);
        if (!platform::write_file_atomic(entry, _desktop_entry(executable_path()))) {
            return is_enabled();
        }
        return true;
    }
    // Removing a file that does not exist sets no error, so only a real failure leads to the
    // check.
    fs::remove(entry, ec);
    return ec ? is_enabled() : false;
}

#else

bool is_enabled()
{
    return false;
}

bool set_enabled(bool /*enabled*/)
{
    return false;
}

#endif

} // namespace tolvan::startup
