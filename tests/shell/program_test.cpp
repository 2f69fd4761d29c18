// The real program on a real desktop (scripts/desktop-session): it starts with
// the pill, a second launch ends at once with status 0 and shows nothing.
// Models stay offline (HF_HUB_OFFLINE), so the speech model's load fails fast.
// Also prints the start-up time to the pill, the resident memory before any
// model is loaded and the idle processor use with the pill shown.
#include "platform/x_windows.h"
#include "shell/single_instance.h"
#include "support/run_process.h"
#include "support/temp_folder.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace tolvan;

namespace {

long resident_kib(qint64 pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// User plus system time of a process, in clock ticks.
long cpu_ticks(qint64 pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

} // namespace

TEST(Program, StartsWithThePillAndASecondLaunchEndsQuietly)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server: run under scripts/desktop-session";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);

    test::TempFolder temp;
    test::write_bytes(temp.path() / "Tolvan" / "config.json", "{\n  \"onboarded\": true\n}");
    std::filesystem::create_directories(temp.path() / "tmp");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LOCALAPPDATA", QString::fromStdString(temp.path().string()));
    env.insert("APPDATA", "");
    env.insert("HF_HOME", QString::fromStdString((temp.path() / "hf").string()));
    env.insert("HF_HUB_OFFLINE", "1");
    env.insert("TMPDIR",
               QString::fromStdString((temp.path() / "tmp").string())); // the lock of this test only

    QProcess first;
    first.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    first.start(TOLVAN_PROGRAM, {});
    ASSERT_TRUE(first.waitForStarted(5000));
    Window pill = 0;
    while (pill == 0 && clock.elapsed() < 15000) {
        QThread::msleep(20);
        pill = test::find_process_window(display, first.processId(),
                                         test::window_type_is(display, "_NET_WM_WINDOW_TYPE_NOTIFICATION"));
    }
    const qint64 to_pill_ms = clock.elapsed();
    ASSERT_NE(pill, 0u) << "no pill appeared; output: " << first.readAll().toStdString();

    // A second launch while the first runs: status 0, quickly, nothing shown.
    std::map<std::string, std::string> second_env;
    for (const QString& key : env.keys()) {
        second_env[key.toStdString()] = env.value(key).toStdString();
    }
    QElapsedTimer second_clock;
    second_clock.start();
    const test::ProcessResult second = test::run_process(TOLVAN_PROGRAM, {}, second_env);
    const qint64 second_ms = second_clock.elapsed();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_LT(second_ms, 6000) << "six attempts 0.4 s apart, and the start";
    EXPECT_EQ(first.state(), QProcess::Running) << "the first instance is unaffected";

    // Figures for the record, with the pill shown and no model loaded.
    QThread::msleep(1500);
    const long rss = resident_kib(first.processId());
    const long ticks_before = cpu_ticks(first.processId());
    QThread::msleep(5000);
    const long ticks = cpu_ticks(first.processId()) - ticks_before;
    const double cpu_percent =
        100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 5.0;
    std::cout << "[figures] start to pill shown: " << to_pill_ms << " ms; second launch ended after "
              << second_ms << " ms; resident memory: " << rss / 1024.0
              << " MiB; idle processor use: " << cpu_percent << " %" << std::endl;
    ::testing::Test::RecordProperty("start_to_pill_ms", std::to_string(to_pill_ms));
    ::testing::Test::RecordProperty("resident_kib", std::to_string(rss));
    ::testing::Test::RecordProperty("idle_cpu_percent", std::to_string(cpu_percent));
    EXPECT_GT(rss, 0);

    first.terminate();
    if (!first.waitForFinished(5000)) {
        first.kill();
        first.waitForFinished(5000);
    }
    XCloseDisplay(display);
    // Taking and dropping the lock clears what the ended program left behind.
    test::ScopedEnv own_tmpdir("TMPDIR", (temp.path() / "tmp").string());
    test::ScopedEnv own_data("LOCALAPPDATA", temp.path().string());
    test::ScopedEnv no_roaming("APPDATA", std::nullopt);
    EXPECT_TRUE(app::_acquire_single_instance(1, 0));
    app::_release_single_instance();
}
