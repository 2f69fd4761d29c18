// `tolvanctl keys` on the session's X server: it prints the events a user
// makes and ends cleanly on Ctrl+C.

#include "platform/desktop.h"
#include "support/run_process.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <gtest/gtest.h>

namespace tolvan::test {
namespace {

// The command runs as a separate process, so the events reach it through the X server and come
// back over its output pipe.
TEST(KeysCommand, PrintsKeyAndButtonEventsUntilInterrupted)
{
    DesktopLock lock;
    XTestDriver xtest;
    ASSERT_TRUE(xtest.ok());
    QProcess ctl;
    ctl.start(QStringLiteral(TOLVANCTL), {QStringLiteral("keys")});
    ASSERT_TRUE(ctl.waitForStarted(5000));
    // It says so on standard error once it listens.
    QByteArray err;
    ctl.setReadChannel(QProcess::StandardError);
    // Events sent before the command listens would be lost, so the test waits for its message.
    // That may come in pieces, hence the collecting; a timeout or an early exit ends the loop.
    while (!err.contains("Ctrl+C") && ctl.waitForReadyRead(5000)) {
        err += ctl.readAllStandardError();
    }
    err += ctl.readAllStandardError();
    ASSERT_TRUE(err.contains("Ctrl+C")) << err.toStdString();

    xtest.key("Control_R", true);
    xtest.key("Control_R", false);
    xtest.button(9, true);
    xtest.button(9, false);
    xtest.sync();
    QByteArray out;
    ctl.setReadChannel(QProcess::StandardOutput);
    // Four lines are due, press and release for the key and for the button.
    while (out.count('\n') < 4 && ctl.waitForReadyRead(5000)) {
        out += ctl.readAllStandardOutput();
    }
    ::kill(static_cast<pid_t>(ctl.processId()), SIGINT);
    ASSERT_TRUE(ctl.waitForFinished(5000));
    out += ctl.readAllStandardOutput();
    EXPECT_EQ(out.toStdString(), "down right ctrl\nup right ctrl\ndown mouse x2\nup mouse x2\n");
    // A process that SIGINT had killed would count as crashed, so these two checks prove that the
    // command handled the signal and returned.
    EXPECT_EQ(ctl.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(ctl.exitCode(), 0);
}

// Wrong usage gives status 2 and a missing display status 1, so a caller can tell them apart.
TEST(KeysCommand, RefusesArgumentsAndReportsAMissingDisplay)
{
    auto extra = run_process(TOLVANCTL, {"keys", "now"});
    EXPECT_EQ(extra.status, 2);
    EXPECT_NE(extra.err.find("usage: tolvanctl keys"), std::string::npos) << extra.err;

    auto no_display = run_process(TOLVANCTL, {"keys"}, {{"DISPLAY", ""}});
    EXPECT_EQ(no_display.status, 1);
    EXPECT_NE(no_display.err.find("DISPLAY"), std::string::npos) << no_display.err;
}

} // namespace
} // namespace tolvan::test
