#pragma once
// Error tracking: a small client of a Sentry-compatible service. Unhandled
// errors and error-level log records (Qt's critical and fatal messages) are
// sent as events; info and warning records are kept as the last breadcrumbs.
// No dictated content is sent: the program's progress lines on standard output
// are never read, and no user, host or request data is attached.
//
// The project address (DSN) and the release are build settings; an empty DSN
// turns error tracking off and nothing is ever sent.
//
// Threads: any thread may report; events are sent one by one on the client's
// own thread. flush waits for the queue at most the given time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::app {

inline constexpr std::string_view SENTRY_ENVIRONMENT = "production";
inline constexpr double SENTRY_TRACES_SAMPLE_RATE = 0.2;
inline constexpr std::size_t MAX_BREADCRUMBS = 100;
inline constexpr std::chrono::seconds FLUSH_LIMIT{3};

// The parts of a DSN "scheme://public_key@host[:port]/[path/]project_id".
struct Dsn
{
    std::string scheme, public_key, host, path, project_id;
    int port = 0;

    static std::optional<Dsn> parse(std::string_view text);
    // Where envelopes go: scheme://host[:port]/[path/]api/project_id/envelope/
    std::string envelope_url() const;
};

// Starts error tracking with the build's DSN and release; off when the DSN is
// empty or unusable. Failures are ignored.
void _init_sentry();
// The same with explicit settings (tests, other builds).
void _init_sentry(const std::string& dsn, const std::string& release);
bool sentry_enabled();

// Queues one event; nothing when tracking is off.
void capture_error(const std::string& type, const std::string& message, bool fatal = false);
void capture_message(const std::string& message);
// Remembers a breadcrumb for the next event.
void add_breadcrumb(const std::string& level, const std::string& message);
// Waits until every queued event was sent (or failed), at most `limit`.
void flush_sentry(std::chrono::milliseconds limit = FLUSH_LIMIT);

// The envelope text for one event payload (JSON text).
std::string _envelope(const std::string& event_id, const std::string& dsn, const std::string& payload);

} // namespace tolvan::app
