// scripts/desktop-session: the desktop every desktop test runs in. It must
// hand the command a working desktop, pass its exit status on, and leave
// nothing behind, also when it is stopped midway.

#include "support/run_process.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tolvan::test {
namespace {

using namespace std::chrono_literals;

// The lines KEY=VALUE the command printed.
std::map<std::string, std::string> parse(const std::string& out)
{
    std::map<std::string, std::string> values;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first equals sign only, so BUS=unix:path=/x gives the key BUS and the
        // value unix:path=/x. Lines without one are skipped, and a repeated key keeps its last
        // value.
        if (auto eq = line.find('='); eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return values;
}

// The number after the colon names the socket, so :99 becomes X99. The display must not be empty,
// since substr(1) throws on an empty string.
bool x_socket_exists(const std::string& display)
{
    return std::filesystem::exists("/tmp/.X11-unix/X" + display.substr(1));
}

TEST(DesktopSession, GivesTheCommandADesktopAndPassesItsStatusOn)
{
    // The raw string leaves the dollar signs for the inner bash, so the values are those the
    // command sees. Exit status 7 is unlikely to come from anything else, so finding it shows that
    // the command's own status was passed on.
    const std::string probe = R"sh(
        echo "DISPLAY=$DISPLAY"
        echo "HOME=$HOME"
        echo "RUNTIME=$XDG_RUNTIME_DIR"
        echo "BUS=$DBUS_SESSION_BUS_ADDRESS"
        echo "SINK=$TOLVAN_VIRTUAL_MIC_SINK"
        echo "SOURCE=$(pactl get-default-source)"
        echo "A11Y=$(dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress | grep -c unix:)"
        echo "SCREEN=$(xdpyinfo | grep -o '1280x800 pixels')"
        exit 7)sh";
    const auto result = run_process(DESKTOP_SESSION, {"bash", "-c", probe});
    EXPECT_EQ(result.status, 7) << result.err;
    auto values = parse(result.out);
    ASSERT_EQ(values["DISPLAY"].rfind(":", 0), 0u) << result.out;
    EXPECT_EQ(values["SCREEN"], "1280x800 pixels");
    EXPECT_EQ(values["BUS"].rfind("unix:", 0), 0u) << values["BUS"];
    // grep -c prints the number of matching lines, so 1 means the accessibility bus answered with
    // a unix address.
    EXPECT_EQ(values["A11Y"], "1");
    EXPECT_EQ(values["SOURCE"], values["SINK"] + ".monitor");
    const std::filesystem::path home = values["HOME"];
    // Home and runtime folder share one parent, the session folder, whose removal is checked
    // below.
    EXPECT_EQ(home.parent_path(), std::filesystem::path(values["RUNTIME"]).parent_path());
    EXPECT_NE(home.string().find("tolvan-desktop."), std::string::npos) << home;
    // Everything is gone afterwards: the session folder and the X server.
    EXPECT_FALSE(std::filesystem::exists(home.parent_path()));
    EXPECT_FALSE(x_socket_exists(values["DISPLAY"]));
}

TEST(DesktopSession, StoppedMidwayItTearsTheDesktopDown)
{
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child becomes the session script with its output in the pipe. Its command ends in exec
    // sleep, which keeps the desktop up until the signal, and _exit stops a failed exec from
    // running the remaining tests twice. The parent closes its own write end, or read would never
    // see the end of the output.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(DESKTOP_SESSION, DESKTOP_SESSION, "bash", "-c",
                "echo \"DISPLAY=$DISPLAY\"; echo \"HOME=$HOME\"; exec sleep 60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    // A read may stop in the middle of a line, so this waits for HOME= and a final newline. back()
    // is reached only once HOME= was found, so text is not empty then.
    while (text.find("HOME=") == std::string::npos || text.back() != '\n') {
        const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    auto values = parse(text);
    ASSERT_FALSE(values["DISPLAY"].empty()) << text;
    EXPECT_TRUE(x_socket_exists(values["DISPLAY"]));

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status));
    // 143 is 128 + 15, the shell's convention for SIGTERM. With WIFEXITED it shows that the script
    // exited by itself instead of being killed by the signal.
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(values["HOME"]).parent_path()));
    EXPECT_FALSE(x_socket_exists(values["DISPLAY"]));
}

TEST(DesktopSession, WithoutACommandItPrintsItsUsage)
{
    const auto result = run_process(DESKTOP_SESSION, {});
    // Status 2 with the usage on the error output, so a missing command cannot pass for a
    // successful run.
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("usage: desktop-session COMMAND"), std::string::npos) << result.err;
}

} // namespace
} // namespace tolvan::test
