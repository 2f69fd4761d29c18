// Push-to-talk end to end on the session's desktop: the real engine with the
// Linux desktop layer, the PortAudio recorder on the virtual microphone and
// the tiny speech model. A test window of another process has the focus; the
// test holds the binding with XTest while espeak-ng speech plays into the
// microphone, lets go, and reads what arrived in the window's text field.

#include "engine/engine.h"
#include "models/hub_fixture.h"
#include "models/speech_recognizer.h"
#include "platform/desktop.h"
#include "platform/gui_session.h"
#include "platform/services.h"
#include "support/temp_folder.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvan::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The recogniser as the engine uses it, on the real Parakeet implementation.
class Parakeet : public engine::SpeechRecognizer
{
public:
    // A constructor has no return value to fail with, so a failed load is thrown as an exception
    // carrying the model's error text.
    explicit Parakeet(const std::string& model_name)
    {
        std::string error;
        if (!model_.load(model_name, &error)) {
            throw std::runtime_error(error);
        }
    }
    // The second argument is ignored: the model's own recognize() takes nothing but the samples.
    std::optional<std::string> recognize(const std::vector<float>& samples, int) override
    {
        return model_.recognize(samples);
    }

private:
    models::speech_recognizer::ParakeetRecognizer model_;
};

// The constant model with other word pieces for its eight tokens, so that it
// says something with characters outside the US layout.
std::filesystem::path foreign_variant(const std::filesystem::path& into)
{
    const std::filesystem::path constant = std::filesystem::path(PARAKEET_FIXTURE) / "constant";
    std::filesystem::copy(constant, into, std::filesystem::copy_options::recursive);
    // Pieces that open with a letter or digit: the recogniser's detokeniser
    // joins a piece that opens with a sign to the word before it.
    const std::map<std::string, std::string> pieces = {
        {"100", "\u2581Caf\u00e9"}, {"101", "\u25815\u20ac"}, {"102", "\u2581na\u00efve"},
        {"103", "\u2581\u4f60"},    {"104", "\u597d"},        {"105", "\u2581well\u2014said"},
        {"106", "\u2581words"},
    };
    std::ifstream in(into / "vocab.txt");
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
        // A line is a piece, a space and an id, split at the last space: id 100 turns its line
        // into "▁Café 100". For a line without a space, rfind gives npos, and npos + 1 wraps to 0,
        // so the whole line is looked up as the id.
        const auto space = line.rfind(' ');
        const std::string id = line.substr(space + 1);
        if (auto it = pieces.find(id); it != pieces.end()) {
            // The id is written back unchanged, so the model's output still points to this line.
            line = it->second + " " + id;
        }
        out << line << "\n";
    }
    // The same file is rewritten next, so all of it has to be in memory and the reader closed
    // before it is truncated.
    in.close();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the folder is returned.
    std::ofstream(into / "vocab.txt", std::ios::trunc) << out.str();
    return into;
}
// The pieces above joined up: a piece that opens with U+2581 begins a new word, and "好" has no
// such mark, so it joins "你". The full stop is not among the seven replaced pieces; it comes from
// the token that keeps its own.
constexpr const char* FOREIGN_SENTENCE = "Café 5€ naïve 你好 well—said words.";

// GoogleTest builds a new fixture for each test, so each has its own settings, folders, engine and
// target window. A test sets its options, calls make_engine, dictates and then reads the window's
// field.
class DictationEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensure_gui_app();
        ASSERT_TRUE(xtest_.ok());
        // The keyboard state belongs to the desktop, not to this process, and Caps Lock left on
        // would change the case of typed letters.
        xtest_.caps_lock_off();
        const char* sink = std::getenv("TOLVAN_VIRTUAL_MIC_SINK");
        ASSERT_TRUE(sink != nullptr) << "run inside scripts/desktop-session";
        sink_ = sink;
        speech_ = (data_.base() / "speech.wav").string();
        // With -w espeak-ng writes a file instead of playing, so each dictation can play the same
        // clip at the moment it needs it.
        ASSERT_EQ(
            run_pumping(ESPEAK_NG, {"-w", QString::fromStdString(speech_), "hello from the test"}).status, 0);
        // Settings are filled in before make_engine hands them to the engine. Tests add their
        // output mode and hotkey in the same interval.
        cfg_.set("cleanup", false);
        cfg_.set("audit_mode", false);
        cfg_.set("writing_commands", false);
    }

    void TearDown() override
    {
        // Null when the set-up stopped early, since TearDown runs even then. The engine is
        // destroyed here and not left to the destructor: members go in reverse order, so the mutex
        // and logs its callbacks use would disappear before it.
        if (engine_) {
            engine_->wait_until_quiet();
            engine_.reset();
        }
        target_.reset();
    }

    // The engine on the real desktop, started and with its model loaded.
    void make_engine(const std::filesystem::path& variant)
    {
        // The cache has to hold the model before the load begins, because the environment set
        // below keeps the hub offline.
        seed_parakeet(cache_.path(), variant);
        engine::EngineParts parts;
        parts.desktop = platform::create_platform_services();
        parts.load_recognizer = [](const std::string& name) { return std::make_shared<Parakeet>(name); };
        engine_ = std::make_unique<engine::DictationEngine>(cfg_, std::move(parts));
        // The direct connection runs the callback in the emitting thread at the moment of the
        // signal, so the time noted for "listening" includes no wait for the event loop. It is
        // also why the logs need the mutex. Connecting before start() means no early state is
        // missed.
        QObject::connect(
            engine_.get(), &engine::DictationEngine::state_changed, engine_.get(),
            [this](const QString& state) {
                std::lock_guard lock(mutex_);
                states_.push_back(state.toStdString());
                if (state == QStringLiteral("listening")) {
                    listening_at_ = Clock::now();
                }
            },
            Qt::DirectConnection);
        QObject::connect(
            engine_.get(), &engine::DictationEngine::status, engine_.get(),
            [this](const QString& message) {
                std::lock_guard lock(mutex_);
                statuses_.push_back(message.toStdString());
            },
            Qt::DirectConnection);
        engine_->start();
        engine_->begin_load();
        // Waits up to a minute for the model, and the last status explains a failure better than
        // the timeout would.
        ASSERT_TRUE(pump_until([&] { return engine_->ready(); }, 60s)) << last_status();
        // Opened last, so that nothing the engine does while starting can take the focus from it
        // afterwards.
        target_ = std::make_unique<TargetApp>(TOLVAN_TEST_TARGET);
        ASSERT_TRUE(target_->ready()) << "the target window did not get the focus";
        // Drops the states of start-up, so seen() answers for the test's own presses.
        clear_log();
    }

    // Holds the binding while the speech plays, then lets go. Returns the
    // moment of the release.
    Clock::time_point dictate(const std::function<void(bool)>& binding, bool expect_recording = true)
    {
        binding(true);
        // Speech played before the recorder runs would be lost, so playback waits for "listening".
        // When no recording is expected, this is just a short pause of 300 ms.
        pump_until([&] { return seen("listening"); }, expect_recording ? 5s : 300ms);
        // Returns once the clip has been played, so the binding is held for its full length.
        EXPECT_EQ(run_pumping(QStringLiteral("paplay"),
                              {QStringLiteral("-d"), QString::fromStdString(sink_),
                               QStringLiteral("--latency-msec=20"), QString::fromStdString(speech_)})
                      .status,
                  0);
        // Noted before the release is sent, so the measured delay includes sending it.
        const auto released = Clock::now();
        binding(false);
        return released;
    }
    std::function<void(bool)> key(const std::string& keysym)
    {
        // Captures the keysym by value but the fixture by pointer, so the function must not
        // outlive the test. Xlib buffers requests, hence the sync after each event.
        return [this, keysym](bool down) {
            xtest_.key(keysym, down);
            xtest_.sync();
        };
    }

    // Polls the field until it holds `expected`; the time it first did.
    std::optional<Clock::time_point> wait_for_field(const std::string& expected, std::chrono::seconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            // An empty result never equals the expected text, so a failed read counts as "not yet"
            // and is tried again. The whole field must match: extra or missing characters run into
            // the timeout.
            if (target_->text() == expected) {
                return Clock::now();
            }
        }
        return std::nullopt;
    }

    bool seen(const std::string& state)
    {
        std::lock_guard lock(mutex_);
        // Looks through everything since the last clear_log(), so a state that has already passed
        // still counts.
        return std::find(states_.begin(), states_.end(), state) != states_.end();
    }
    std::string last_status()
    {
        std::lock_guard lock(mutex_);
        return statuses_.empty() ? std::string() : statuses_.back();
    }
    void clear_log()
    {
        std::lock_guard lock(mutex_);
        states_.clear();
        statuses_.clear();
    }
    static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

    // Declared first, so it is taken before the other members are built and released after they
    // are gone.
    DesktopLock lock_;
    XTestDriver xtest_;
    TempDataFolder data_;
    TempFolder cache_;
    // Needs the path of cache_ and so has to be declared after it. On destruction the variable is
    // restored before the folder goes.
    ScopedEnv hub_cache_{"HF_HUB_CACHE", cache_.path().string()};
    ScopedEnv offline_{"HF_HUB_OFFLINE", "1"};
    config::Settings cfg_{config::DEFAULTS};
    std::unique_ptr<engine::DictationEngine> engine_;
    std::unique_ptr<TargetApp> target_;
    std::string sink_;
    std::string speech_;
    // Guards the two logs and listening_at_, which the engine's callbacks write.
    std::mutex mutex_;
    std::vector<std::string> states_;
    std::vector<std::string> statuses_;
    Clock::time_point listening_at_{};
};

TEST_F(DictationEndToEnd, PasteModePastesTheTakeAndGivesTheClipboardBack)
{
    cfg_.set("output_mode", "paste");
    make_engine(std::filesystem::path(PARAKEET_FIXTURE) / "constant");
    // The copy is made by the target window, in another process, so the engine has to hand back
    // content it did not create.
    ASSERT_TRUE(target_->copy("the user's earlier copy"));

    const auto pressed = Clock::now();
    const auto released = dictate(key("Control_R"));
    // The engine puts a space after the take, so the expected text ends with one.
    const auto arrived = wait_for_field(std::string(CONSTANT_SENTENCE) + " ", 20s);
    // An ASSERT, because the arrival time is dereferenced below.
    ASSERT_TRUE(arrived.has_value()) << "field: " << target_->text().value_or("") << "; " << last_status();
    {
        // The block releases the mutex before the pumping below, where a callback may need it.
        std::lock_guard lock(mutex_);
        std::cout << "[e2e] key press to recorder running: " << ms(listening_at_ - pressed) << " ms\n"
                  << "[e2e] key release to text in the field (paste): " << ms(*arrived - released) << " ms\n";
        RecordProperty("press_to_listening_ms", std::to_string(ms(listening_at_ - pressed)));
    }
    RecordProperty("release_to_text_ms", std::to_string(ms(*arrived - released)));

    std::optional<std::string> clipboard;
    // The clipboard is given back some time after the text has arrived, so it is polled. The last
    // value read stays in the variable for the failure message.
    pump_until(
        [&] {
            clipboard = target_->clipboard();
            return clipboard == "the user's earlier copy";
        },
        5s);
    EXPECT_EQ(clipboard, "the user's earlier copy");
}

TEST_F(DictationEndToEnd, TypeModeTypesCharactersOutsideTheLayout)
{
    cfg_.set("output_mode", "type");
    make_engine(foreign_variant(data_.base() / "foreign"));
    ASSERT_TRUE(target_->copy("kept as it is"));

    const auto released = dictate(key("Control_R"));
    const auto arrived = wait_for_field(std::string(FOREIGN_SENTENCE) + " ", 20s);
    ASSERT_TRUE(arrived.has_value()) << "field: " << target_->text().value_or("") << "; " << last_status();
    std::cout << "[e2e] key release to text in the field (type): " << ms(*arrived - released) << " ms\n";
    // Read once, without polling: typing is expected to leave the clipboard alone, so there is no
    // restoring to wait for.
    EXPECT_EQ(target_->clipboard(), "kept as it is");
}

TEST_F(DictationEndToEnd, AMouseButtonBindingWorksTheSameWay)
{
    cfg_.set("output_mode", "paste");
    cfg_.set("hotkey", "mouse:x");
    make_engine(std::filesystem::path(PARAKEET_FIXTURE) / "constant");
    // The side button goes to the target window, which ignores it.
    XTestDriver& xtest = xtest_;
    // X delivers a button event at the pointer's position, so the pointer is placed over the
    // target window first.
    xtest.move_pointer(300, 140);
    xtest.sync();
    dictate([&](bool down) {
        // Button 8 is the first side button in X11 numbering, the one "mouse:x" responds to here.
        xtest.button(8, down);
        xtest.sync();
    });
    const auto arrived = wait_for_field(std::string(CONSTANT_SENTENCE) + " ", 20s);
    // An EXPECT is enough, as the time is not used afterwards.
    EXPECT_TRUE(arrived.has_value()) << "field: " << target_->text().value_or("") << "; " << last_status();
}

TEST_F(DictationEndToEnd, AShortPressAndAPausedEngineInsertNothing)
{
    cfg_.set("output_mode", "paste");
    make_engine(std::filesystem::path(PARAKEET_FIXTURE) / "constant");

    // Held for less than 0.3 s: the take is dropped.
    xtest_.key("Control_R", true);
    xtest_.sync();
    // A condition that never holds makes this a timed wait that keeps events flowing. The press is
    // sent by hand because dictate() would hold it for the whole clip.
    pump_until([] { return false; }, 120ms);
    xtest_.key("Control_R", false);
    xtest_.sync();
    // Gives an unwanted transcription time to show up before its absence is checked.
    pump_until([] { return false; }, 1500ms);
    // Without this, an empty field could just mean that the key never reached the engine.
    EXPECT_TRUE(seen("listening")) << "the press started a recording";
    EXPECT_FALSE(seen("transcribing"));
    EXPECT_EQ(target_->text(), "");

    // Paused: the binding is inert, however long it is held.
    engine_->set_paused(true);
    // Comes after the pause, because the short press has already logged a "listening" that would
    // fail the check below.
    clear_log();
    // Passing false shortens the wait for "listening", but the clip is still played, so the key is
    // held with real speech on the microphone.
    dictate(key("Control_R"), false);
    pump_until([] { return false; }, 1500ms);
    EXPECT_FALSE(seen("listening"));
    EXPECT_FALSE(seen("transcribing"));
    EXPECT_EQ(target_->text(), "");
}

} // namespace
} // namespace tolvan::test
