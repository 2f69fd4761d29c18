#include "shell/single_instance.h"

#include <chrono>
#include <memory>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include "shell/config.h"

#include <QSharedMemory>
#include <QString>
#endif

namespace tolvan::app {

namespace {

void pause(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

#ifdef _WIN32

// The process-wide slot: the mutex handle while held.
HANDLE _INSTANCE_LOCK = nullptr;

#else

// The process-wide slot: the shared-memory segment while held.
std::unique_ptr<QSharedMemory> _INSTANCE_LOCK;

#endif

} // namespace

#ifdef _WIN32

bool _acquire_single_instance(int retries, double delay)
{
    if (_INSTANCE_LOCK != nullptr) {
        return true;
    }
    for (int attempt = 1; attempt <= retries; ++attempt) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Tolvan.SingleInstance");
        const DWORD error = GetLastError();
        if (mutex == nullptr) {
            return true; // the mechanism itself failed: run unprotected
        }
        if (error != ERROR_ALREADY_EXISTS_CODE) {
            _INSTANCE_LOCK = mutex;
            return true;
        }
        CloseHandle(mutex);
        if (attempt < retries) {
            pause(delay);
        }
    }
    return false;
}

void _release_single_instance()
{
    if (_INSTANCE_LOCK != nullptr) {
        CloseHandle(_INSTANCE_LOCK);
        _INSTANCE_LOCK = nullptr;
    }
}

#else

bool _acquire_single_instance(int retries, double delay)
{
    if (_INSTANCE_LOCK) {
        return true;
    }
    // Shared-memory keys are machine-wide, so the key carries the data folder:
    // another user's program (or a test's private folder) is another instance.
    const std::string key = std::string(INSTANCE_LOCK_NAME) + ":" + config::_config_dir().string();
    auto segment = std::make_unique<QSharedMemory>(QString::fromStdString(key));
    // A segment left by a process that died: attaching and detaching again
    // removes it once nobody else is attached.
    const auto remove_stale = [&segment] {
        if (segment->attach()) {
            segment->detach();
        }
    };
    remove_stale();
    for (int attempt = 1; attempt <= retries; ++attempt) {
        if (segment->create(1)) {
            _INSTANCE_LOCK = std::move(segment);
            return true;
        }
        if (segment->error() != QSharedMemory::AlreadyExists) {
            return true; // the mechanism itself failed: run unprotected
        }
        // Attaching needs the key file; when a stale segment outlived it (a
        // cleaned temporary folder), only the create just made wrote it anew.
        remove_stale();
        if (segment->create(1)) {
            _INSTANCE_LOCK = std::move(segment);
            return true;
        }
        pause(delay);
    }
    return false;
}

void _release_single_instance()
{
    if (_INSTANCE_LOCK) {
        _INSTANCE_LOCK->detach();
        _INSTANCE_LOCK.reset();
    }
}

#endif

bool _holds_single_instance()
{
    return static_cast<bool>(_INSTANCE_LOCK);
}

} // namespace tolvan::app
