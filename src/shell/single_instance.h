#pragma once
// The single-instance lock of the program (part of the `app` module's start-up):
// a named mutex "Tolvan.SingleInstance" on Windows (local to the user's
// session), a one-byte shared-memory segment elsewhere, whose key is that name
// joined with the data folder, since shared memory is visible machine-wide. The lock is taken in main before any window
// exists and held until the process ends; sign-out releases it just before the
// relaunch.
//
// Thread use: the main thread before the event loop, and the user-interface
// thread for the release at sign-out.

#include <string_view>

namespace tolvan::app {

inline constexpr std::string_view INSTANCE_LOCK_NAME = "Tolvan.SingleInstance";
inline constexpr int INSTANCE_RETRIES = 6;
inline constexpr double INSTANCE_DELAY = 0.4;
// What Windows reports after creating a named mutex another process holds.
inline constexpr unsigned long ERROR_ALREADY_EXISTS_CODE = 183;

// True when this process now holds the lock, after up to `retries` attempts
// `delay` seconds apart (so that a relaunch can take over from a process that
// is still ending). A lock mechanism that does not work at all gives true: the
// program then runs unprotected rather than not at all.
bool _acquire_single_instance(int retries = INSTANCE_RETRIES, double delay = INSTANCE_DELAY);

// Drops the lock if this process holds it.
void _release_single_instance();

// Whether this process holds the lock.
bool _holds_single_instance();

} // namespace tolvan::app
