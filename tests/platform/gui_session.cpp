/*
 * Lets a test wait on its main thread while Qt events are still served, and talks to a target
 * window in another process. Waiting goes through pump_until, which the program runner and the
 * target's request method both build on. Requests to the target are single lines on its standard
 * input, answered by lines on its standard output, with text sent as hex. ensure_gui_app() has to
 * come first, since event loops and timers need the application object.
 */
#include "platform/gui_session.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

namespace tolvan::test {

void ensure_gui_app()
{
    if (QCoreApplication::instance() != nullptr) {
        return;
    }
    // Static because QGuiApplication keeps references to argc and argv, which must stay valid as
    // long as it lives.
    static int argc = 1;
    static char name[] = "tolvan-platform-test";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv); // lives until the process ends
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    if (done()) {
        return true;
    }
    QEventLoop loop;
    QTimer timer;
    // Polls every 2 ms, so a condition that no event announces is still noticed, and the deadline
    // too.
    timer.setInterval(2);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (done() || deadline.hasExpired()) {
            loop.quit();
        }
    });
    timer.start();
    loop.exec();
    // Asks once more, so a condition met right at the deadline counts. done() is therefore called
    // repeatedly and must allow that.
    return done();
}

PumpedResult run_pumping(const QString& program, const QStringList& args, std::chrono::milliseconds timeout)
{
    QProcess process;
    process.start(program, args);
    PumpedResult result;
    if (!process.waitForStarted(5000)) {
        return result;
    }
    bool finished = false;
    QObject::connect(&process, &QProcess::finished, [&] { finished = true; });
    if (!pump_until([&] { return finished; }, timeout)) {
        process.kill();
        process.waitForFinished(1000);
        // Failure to start and a time-out both return the default status -1 with empty output.
        return result;
    }
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput().toStdString();
    return result;
}

TargetApp::TargetApp(const QString& program)
{
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(program, {});
    if (!process_.waitForStarted(5000)) {
        return;
    }
    // Sends nothing and only waits for the line the target prints by itself.
    ready_ = ask("", "ready").has_value();
}

TargetApp::~TargetApp()
{
    // End of input is the target's cue to quit; it is killed only if it has not ended after 2
    // seconds.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(2000)) {
        process_.kill();
        process_.waitForFinished(1000);
    }
}

std::optional<std::string> TargetApp::ask(const std::string& command, const std::string& reply)
{
    if (!command.empty()) {
        process_.write(QByteArray::fromStdString(command + "\n"));
    }
    std::optional<std::string> line;
    pump_until(
        [&] {
            buffer_ += process_.readAllStandardOutput().toStdString();
            // Takes whole lines and leaves a partial one in buffer_ for the next round. The !line
            // test stops at the first match, so later lines are kept for the next request; lines
            // before it that do not match are dropped.
            for (std::size_t end; !line && (end = buffer_.find('\n')) != std::string::npos;) {
                std::string got = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                // The added space stops a longer word from matching. For the reply text, the line
                // "text 6869" gives 6869, and a bare "text" gives an empty string.
                if (got == reply || got.rfind(reply + " ", 0) == 0) {
                    line = got.size() > reply.size() ? got.substr(reply.size() + 1) : std::string();
                }
            }
            // Also ends the wait when the target has exited, instead of using up the 10 seconds.
            return line.has_value() || process_.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(10));
    return line;
}

namespace {

std::string from_hex(const std::string& hex)
{
    return QByteArray::fromHex(QByteArray::fromStdString(hex)).toStdString();
}

} // namespace

std::optional<std::string> TargetApp::text()
{
    auto hex = ask("text", "text");
    // An empty field gives an empty string; nullopt means that no answer came.
    return hex ? std::optional(from_hex(*hex)) : std::nullopt;
}

bool TargetApp::clear()
{
    return ask("clear", "cleared").has_value();
}

bool TargetApp::copy(const std::string& utf8)
{
    // Hex keeps line breaks in the text from splitting the one-line command: hi is sent as 6869.
    return ask("copy " + QByteArray::fromStdString(utf8).toHex().toStdString(), "copied").has_value();
}

std::optional<std::string> TargetApp::clipboard()
{
    auto hex = ask("clipboard", "clipboard");
    return hex ? std::optional(from_hex(*hex)) : std::nullopt;
}

std::string TargetApp::wait_for_text(const std::string& expected, std::chrono::milliseconds timeout)
{
    std::string last;
    QDeadlineTimer deadline(timeout);
    do {
        // A missing answer looks like an empty field here. One request may itself take up to 10
        // seconds, so the whole wait can exceed timeout.
        last = text().value_or("");
        if (last == expected) {
            break;
        }
        pump_until([] { return false; }, std::chrono::milliseconds(20));
    } while (!deadline.hasExpired());
    return last;
}

} // namespace tolvan::test
