// Push-to-talk end to end with the whole program running: the real `tolvan`
// binary, with its own data folder and a hub cache holding the tiny constant
// speech model, on the session's desktop. A test window of another process
// has the focus; the test holds Right Ctrl with XTest while espeak-ng speech
// plays into the virtual microphone, and while the key is down it reads the
// pill's state from its window (the title names it) and keeps a screenshot of
// the pill. After the release the field holds the take and the clipboard its
// earlier text. The program ends through its tray menu's "Quit Tolvan".

#include "models/hub_fixture.h"
#include "platform/desktop.h"
#include "platform/gui_session.h"
#include "platform/x_windows.h"
#include "shell/single_instance.h"
#include "support/temp_folder.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <string>

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace tolvan::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string EARLIER_COPY = "the user's earlier copy";

std::string pill_title(const std::string& state)
{
    return "Tolvan \u2014 " + state;
}

// The window's pixels as they are on the screen now.
QImage screenshot(Display* display, Window window)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) {
        return {};
    }
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return {};
    }
    QImage out(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            out.setPixel(x, y, static_cast<QRgb>(0xff000000u | (pixel & 0xffffffu)));
        }
    }
    XDestroyImage(image);
    return out;
}

// Where the window is on the screen: its centre, in root coordinates.
std::pair<int, int> centre_on_screen(Display* display, Window window)
{
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2,
                          attributes.height / 2, &x, &y, &child);
    return {x, y};
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

class ProgramDictation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensure_gui_app();
        ASSERT_TRUE(xtest_.ok());
        display_ = xtest_.display();
        xtest_.caps_lock_off();
        const char* sink = std::getenv("TOLVAN_VIRTUAL_MIC_SINK");
        ASSERT_TRUE(sink != nullptr) << "run inside scripts/desktop-session";
        sink_ = sink;
        speech_ = (data_.base() / "speech.wav").string();
        ASSERT_EQ(
            run_pumping(ESPEAK_NG, {"-w", QString::fromStdString(speech_), "hello from the test"}).status, 0);

        write_bytes(data_.data() / "config.json", R"({
  "onboarded": true,
  "output_mode": "paste",
  "cleanup": false,
  "audit_mode": false,
  "writing_commands": false
})");
        seed_parakeet(cache_.path(), std::filesystem::path(PARAKEET_FIXTURE) / "constant");
        std::filesystem::create_directories(data_.base() / "tmp");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HF_HOME", QString::fromStdString((data_.base() / "hf").string()));
        env.insert("HF_HUB_CACHE", QString::fromStdString(cache_.path().string()));
        env.insert("HF_HUB_OFFLINE", "1");
        env.insert("TMPDIR",
                   QString::fromStdString((data_.base() / "tmp").string())); // this test's lock only
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::MergedChannels);
    }

    void TearDown() override
    {
        if (key_down_) {
            xtest_.key("Control_R", false);
            xtest_.sync();
        }
        target_.reset();
        if (program_.state() != QProcess::NotRunning) {
            program_.terminate();
            if (!program_.waitForFinished(5000)) {
                program_.kill();
                program_.waitForFinished(5000);
            }
        }
        if (HasFailure()) {
            std::cout << "[program output]\n" << output() << std::endl;
        }
        // Taking and dropping the lock clears whatever the ended program left behind.
        ScopedEnv own_tmpdir("TMPDIR", (data_.base() / "tmp").string());
        app::_acquire_single_instance(1, 0);
        app::_release_single_instance();
    }

    std::string output()
    {
        output_ += program_.readAll().toStdString();
        return output_;
    }

    // Waits for the pill's title to name `state`; the pill window stays found.
    bool wait_for_pill(const std::string& state, std::chrono::milliseconds timeout)
    {
        return pump_until(
            [&] {
                if (pill_ == 0) {
                    pill_ = test::find_process_window(
                        display_, program_.processId(),
                        test::window_type_is(display_, "_NET_WM_WINDOW_TYPE_NOTIFICATION"));
                }
                return pill_ != 0 && test::window_title(display_, pill_) == pill_title(state);
            },
            timeout);
    }

    void hold_key(bool down)
    {
        xtest_.key("Control_R", down);
        xtest_.sync();
        key_down_ = down;
    }

    DesktopLock lock_;
    XTestDriver xtest_;
    Display* display_ = nullptr;
    TempDataFolder data_;
    TempFolder cache_;
    QProcess program_;
    std::string output_;
    Window pill_ = 0;
    bool key_down_ = false;
    std::unique_ptr<TargetApp> target_;
    std::string sink_;
    std::string speech_;
};

TEST_F(ProgramDictation, PillListensWhileTheKeyIsHeldAndTheTakeIsPasted)
{
    program_.start(TOLVAN_PROGRAM, {});
    ASSERT_TRUE(program_.waitForStarted(5000));
    // The pill opens on "loading" and rests on "idle" once the speech model is in.
    ASSERT_TRUE(wait_for_pill("idle", 60s))
        << "pill " << pill_ << " titled '" << (pill_ ? test::window_title(display_, pill_) : "") << "'";

    target_ = std::make_unique<TargetApp>(TOLVAN_TEST_TARGET);
    ASSERT_TRUE(target_->ready()) << "the target window did not get the focus";
    ASSERT_TRUE(target_->copy(EARLIER_COPY));

    const auto pressed = Clock::now();
    hold_key(true);
    ASSERT_TRUE(wait_for_pill("listening", 5s))
        << "pill titled '" << test::window_title(display_, pill_) << "'";
    const auto listening = Clock::now();

    QProcess speech;
    speech.start("paplay",
                 {"-d", QString::fromStdString(sink_), "--latency-msec=20", QString::fromStdString(speech_)});
    ASSERT_TRUE(speech.waitForStarted(5000));
    bool played = false;
    QObject::connect(&speech, &QProcess::finished, [&] { played = true; });
    // Into the speech, so the waveform follows the voice in the picture.
    pump_until([&] { return played; }, 800ms);
    EXPECT_EQ(test::window_title(display_, pill_), pill_title("listening"));
    const QImage picture = screenshot(display_, pill_);
    const QString shot = QDir(ARTEFACT_DIR).filePath("pill-listening-whole-program.png");
    EXPECT_FALSE(picture.isNull());
    EXPECT_TRUE(picture.save(shot)) << shot.toStdString();
    std::cout << "[e2e] screenshot of the listening pill: " << shot.toStdString() << "\n";
    RecordProperty("pill_screenshot", shot.toStdString());

    ASSERT_TRUE(pump_until([&] { return played; }, 15s)) << "the speech did not finish playing";
    EXPECT_EQ(speech.exitCode(), 0);
    EXPECT_EQ(test::window_title(display_, pill_), pill_title("listening")) << "the key is still held";
    const auto released = Clock::now();
    hold_key(false);

    const std::string expected = std::string(CONSTANT_SENTENCE) + " ";
    std::optional<Clock::time_point> arrived;
    std::string field;
    while (!arrived && Clock::now() < released + 20s) {
        field = target_->text().value_or("");
        if (field == expected) {
            arrived = Clock::now();
        }
    }
    ASSERT_TRUE(arrived.has_value()) << "field: '" << field << "'";
    std::cout << "[e2e] whole program: key press to pill listening: " << ms(listening - pressed)
              << " ms; key release to text in the field: " << ms(*arrived - released) << " ms\n";
    RecordProperty("press_to_listening_ms", std::to_string(ms(listening - pressed)));
    RecordProperty("release_to_text_ms", std::to_string(ms(*arrived - released)));

    std::optional<std::string> clipboard;
    pump_until(
        [&] {
            clipboard = target_->clipboard();
            return clipboard == EARLIER_COPY;
        },
        5s);
    EXPECT_EQ(clipboard, EARLIER_COPY);
    EXPECT_TRUE(wait_for_pill("idle", 10s)) << "pill titled '" << test::window_title(display_, pill_) << "'";

    // Quit from the tray. With the dashboard closed, the program's only normal
    // window on the screen is its tray icon, embedded in the window manager's tray.
    const Window icon = test::find_process_window(display_, program_.processId(), [&](Window w) {
        return w != pill_ && test::window_type_is(display_, "_NET_WM_WINDOW_TYPE_NORMAL")(w);
    });
    ASSERT_NE(icon, 0u) << "no tray icon";
    const auto [x, y] = centre_on_screen(display_, icon);
    xtest_.move_pointer(x, y);
    xtest_.sync();
    const auto viewable = [&](Window w) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, w, &attributes) && attributes.map_state == IsViewable;
    };
    // The menu: a new window of the program (Qt gives it the normal type).
    const auto find_menu = [&] {
        return test::find_process_window(display_, program_.processId(), [&](Window w) {
            return w != pill_ && w != icon &&
                   (test::window_type_is(display_, "_NET_WM_WINDOW_TYPE_POPUP_MENU")(w) ||
                    test::window_type_is(display_, "_NET_WM_WINDOW_TYPE_NORMAL")(w));
        });
    };
    bool ended = false;
    QObject::connect(&program_, &QProcess::finished, [&] { ended = true; });
    // Now and then the menu closes again as the button comes up; it is then
    // opened again, as a user would.
    for (int attempt = 0; attempt < 5 && !ended; ++attempt) {
        // Right button down on the icon opens the menu; up once it is there.
        Window menu = 0;
        xtest_.button(3, true);
        xtest_.sync();
        pump_until([&] { return (menu = find_menu()) != 0; }, 3s);
        pump_until([&] { return false; }, 100ms);
        xtest_.button(3, false);
        xtest_.sync();
        pump_until([&] { return false; }, 300ms);
        // "Quit Tolvan" is the menu's last item: Up from no selection, then Return.
        if (menu != 0 && viewable(menu)) {
            xtest_.tap("Up");
            xtest_.tap("Return");
            xtest_.sync();
        }
        pump_until([&] { return ended; }, 2s);
    }
    ASSERT_TRUE(ended || program_.waitForFinished(5000)) << "Quit Tolvan did not end the program";
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0);
}

} // namespace
} // namespace tolvan::test
