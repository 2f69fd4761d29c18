#pragma once
// The Qt side of the desktop tests: this process's application object (the
// user-interface thread is the test's main thread), an event pump for waiting
// on it, and the test target window run as another process.
//
// While the main thread waits here it keeps serving the clipboard and the
// queued calls of the platform layer, as the program's event loop would.

#include <QProcess>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::test {

// The process's QGuiApplication, made on first use on the calling (main) thread.
void ensure_gui_app();

// Runs the event loop until `done` holds or `timeout` passes; returns `done()`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

struct PumpedResult
{
    int status = -1;
    std::string out;
};

// Runs a program to its end while the event loop runs (so it may read our clipboard).
PumpedResult run_pumping(const QString& program,
                         const QStringList& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The window with the text field (tolvan_test_target), in a process of its own.
class TargetApp
{
public:
    explicit TargetApp(const QString& program);
    ~TargetApp();

    // True once the window is active with the field focused.
    bool ready() const { return ready_; }
    std::optional<std::string> text();
    bool clear();
    bool copy(const std::string& utf8);
    std::optional<std::string> clipboard();
    // Waits until the field holds `expected`; gives the last text seen.
    std::string wait_for_text(const std::string& expected, std::chrono::milliseconds timeout);

private:
    std::optional<std::string> ask(const std::string& command, const std::string& reply);

    QProcess process_;
    std::string buffer_;
    bool ready_ = false;
};

} // namespace tolvan::test
