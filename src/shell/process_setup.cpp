/*
 * Prepares the process's output and its last words before the program proper runs. _ensure_streams
 * gives missing standard streams a target, and _install_last_chance_handlers routes escaped
 * exceptions to on_terminate and, outside Windows, crash signals to on_crash. Both handlers write
 * to the file named by _log_path, but on_crash uses a copy of that path stored at installation.
 * The remaining functions act on Windows only: one sets the application identity, the other
 * removes traces of the former program.
 */
#include "shell/process_setup.h"

#include "shell/config.h"
#include "shell/error_tracking.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <shobjidl.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tolvan::app {

namespace {

#ifdef _WIN32
// A windowed program's streams have a negative descriptor. That is tested first because
// _get_osfhandle treats such a value as an invalid parameter.
bool stream_exists(FILE* stream)
{
    return _fileno(stream) >= 0 && _get_osfhandle(_fileno(stream)) >= 0;
}
#else
bool stream_exists(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}
#endif

// Appends a text to the log file, ignoring failures.
void append_to_log(const std::string& text)
{
    std::error_code ec;
    const fs::path path = _log_path();
    // The error_code overload does not throw for a folder that can't be made, which matters as
    // this also runs during std::terminate.
    fs::create_directories(path.parent_path(), ec);
#ifdef _WIN32
    FILE* log = _wfopen(path.c_str(), L"ab");
#else
    FILE* log = std::fopen(path.c_str(), "ab");
#endif
    if (log != nullptr) {
        std::fwrite(text.data(), 1, text.size(), log);
        std::fclose(log);
    }
}

void report(const std::string& text)
{
    append_to_log(text + "\n");
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Rethrows the current exception to reach its text. The default text stays when the exception is
// not a std::exception, or when terminate was called with none active.
void on_terminate()
{
    std::string what = "unknown exception";
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    // Reported first, with a bounded wait, then logged.
    capture_error("unhandled error", what, true);
    flush_sentry(FLUSH_LIMIT);
    report("[app] unhandled error: " + what);
    // Raises SIGABRT, so where on_crash is installed the log gets its crash line after this
    // report.
    std::abort();
}

#ifndef _WIN32
// Kept from installation on: the handler itself may not allocate.
char crash_log_path[4096] = {};

void on_crash(int signal)
{
    const char* name = signal == SIGSEGV  ? "SIGSEGV"
                       : signal == SIGBUS ? "SIGBUS"
                       : signal == SIGFPE ? "SIGFPE"
                       : signal == SIGILL ? "SIGILL"
                                          : "SIGABRT";
    // The longest line, for SIGSEGV as signal 11, has 35 characters, so nothing is cut and n is
    // the exact number of bytes to write.
    char line[96];
    const int n = std::snprintf(line, sizeof line, "[app] crashed: signal %d (%s)\n", signal, name);
    if (n > 0) {
        // open, write and close are safe inside a signal handler.
        const int fd =
            crash_log_path[0] ? open(crash_log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t a = write(fd, line, static_cast<std::size_t>(n));
            close(fd);
        }
        [[maybe_unused]] const ssize_t b = write(STDERR_FILENO, line, static_cast<std::size_t>(n));
    }
    // The default action must be back before the signal is raised again, or this handler would be
    // entered anew. The process then ends with the signal's own status.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
#endif

} // namespace

fs::path _log_path()
{
    return config::_config_dir() / std::string(LOG_FILE);
}

void _ensure_streams()
{
#ifdef _WIN32
    const bool out = stream_exists(stdout);
    const bool err = stream_exists(stderr);
    if (out && err) {
        return;
    }
    const fs::path path = _log_path();
    for (FILE* stream : {stdout, stderr}) {
        if (stream_exists(stream)) {
            continue;
        }
        if (_wfreopen(path.c_str(), L"a", stream) == nullptr) {
            _wfreopen(L"NUL", L"w", stream);
        }
        std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    }
#else
    // Both are sampled before open(), which may itself take descriptor 1 or 2 and make a missing
    // stream look present.
    const bool out = stream_exists(STDOUT_FILENO);
    const bool err = stream_exists(STDERR_FILENO);
    if (out && err) {
        return;
    }
    const fs::path path = _log_path();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        return;
    }
    // When fd 1 or 2 was free, open() may have returned exactly it.
    for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
        if ((target == STDOUT_FILENO ? out : err) || fd == target) {
            continue;
        }
        dup2(fd, target);
    }
    // Closed only when it is a spare. With both streams missing and standard input open, open()
    // returns 1, dup2 copies it to 2, and 1 must stay open as standard output.
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO) {
        close(fd);
    }
    // Flushed at every line end.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
#endif
}

void _install_last_chance_handlers()
{
    std::set_terminate(on_terminate);
#ifndef _WIN32
    const std::string path = _log_path().string();
    // The path must be in place before the signal handlers are. One of 4096 bytes or more leaves
    // the buffer empty, and on_crash then writes to standard error alone.
    if (path.size() < sizeof crash_log_path) {
        std::memcpy(crash_log_path, path.c_str(), path.size() + 1);
    }
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        std::signal(signal, on_crash);
    }
#endif
}

void _set_windows_app_id()
{
#ifdef _WIN32
    // The copy guarantees the terminating null that a string view does not promise.
    SetCurrentProcessExplicitAppUserModelID(std::wstring(APP_USER_MODEL_ID).c_str());
#endif
}

void _cleanup_legacy_hovra()
{
#ifdef _WIN32
    // 1. End a running former program, without a console window.
    std::wstring command = L"taskkill /im " + std::wstring(LEGACY_IMAGE) + L" /f";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION process{};
    // CreateProcessW may modify the command line, so it gets the string's own writable buffer.
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                       &startup, &process)) {
        // Waits up to five seconds for the command, so the later steps normally run after the
        // former program has been ended.
        WaitForSingleObject(process.hProcess, 5000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // 2. Its Run value.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, std::wstring(LEGACY_RUN_VALUE).c_str());
        RegCloseKey(key);
    }
    // 3. Its start-up shortcut.
    const wchar_t* appdata = _wgetenv(L"APPDATA");
    // An empty APPDATA is skipped like a missing one, since it would make the shortcut's path
    // relative to the current folder.
    if (appdata != nullptr && *appdata != L'\0') {
        std::error_code ec;
        fs::remove(fs::path(appdata) / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Startup" /
                       std::wstring(LEGACY_SHORTCUT),
                   ec);
    }
#endif
}

} // namespace tolvan::app
