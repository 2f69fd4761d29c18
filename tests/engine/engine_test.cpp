// The engine core with the fake desktop: loading, the hooks and capture mode,
// the take gate, pause, take order, and text output with the clipboard rules.

#include "engine_test_support.h"

#include <thread>

namespace tolvan::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Calls begin_load() by hand after make(false), which has already cleared the log, so the list
// holds the signals of the load and nothing earlier. "ready:false" comes first and "ready:true"
// just before the return to idle.
TEST_F(EngineTest, SpeechModelLoadReportsInOrder)
{
    make(false);
    engine->begin_load();
    engine->wait_until_quiet();
    EXPECT_EQ(log.lines(), (Lines{"ready:false", "state:loading",
                                  "status:Loading speech model - downloads on first use...",
                                  "status:Model ready.", "ready:true", "state:idle"}));
    EXPECT_TRUE(engine->ready());
    EXPECT_EQ(job_list(), Lines{"speech.load"});
}

// A throw from load_recognizer ends up as the tail of the "Model failed to load: " status, and the
// engine still returns to idle instead of staying in "loading".
TEST_F(EngineTest, FailedLoadMakesTheBindingInertButCaptureWorks)
{
    load_error = "no network";
    make(false);
    engine->begin_load();
    engine->wait_until_quiet();
    EXPECT_EQ(log.lines(), (Lines{"ready:false", "state:loading",
                                  "status:Loading speech model - downloads on first use...",
                                  "status:Model failed to load: no network", "ready:false", "state:idle"}));
    EXPECT_FALSE(engine->ready());

    log.clear();
    // The press is turned away before the microphone is opened: not even the "level:0" of a
    // dropped take is reported.
    take("hello");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(mic->starts, 0);

    engine->start_capture();
    // Capture does not depend on the speech model, so the user can still choose a key after a
    // failed load.
    desktop.input->key_down("f9");
    EXPECT_EQ(cfg.text("hotkey"), "key:f9");
}

// A bare "f9" gains its "key:" prefix in the constructor, in the settings object only. The missing
// config.json shows that nothing was written to disk, unlike a binding chosen in capture mode.
TEST_F(EngineTest, ConstructionNormalisesTheBindingWithoutSaving)
{
    cfg.set("hotkey", "f9");
    make(false);
    EXPECT_EQ(cfg.text("hotkey"), "key:f9");
    EXPECT_FALSE(std::filesystem::exists(data.data() / "config.json"));
    EXPECT_TRUE(desktop.input->started());
    EXPECT_TRUE(log.lines().empty());
}

// Both limits are inclusive: 0.3 s and a level of 0.006 pass, while 0.29 s or 0.0059 fail on their
// own. The samples have constant amplitude, so peak, mean and RMS are the same number and the rows
// hold for each of these measures.
TEST_F(EngineTest, TakeGate)
{
    struct Case
    {
        const char* name;
        double seconds;
        float amplitude;
        std::size_t samples;
        bool kept;
    };
    // Where samples arrive, their count is the hold time at 16000 per second, for example 0.29 x
    // 16000 = 4640 and 0.3 x 16000 = 4800. Keep the two in step when adding a row.
    const Case cases[] = {
        {"0.29 s however loud", 0.29, 0.9f, 4640, false},
        {"exactly 0.3 s at exactly the quietest level", 0.3, 0.006f, 4800, true},
        {"long hold of silence", 5.0, 0.0059f, 80000, false},
        {"nothing arrived", 1.0, 0.5f, 0, false},
        {"ordinary take", 1.2, 0.1f, 19200, true},
    };
    make();
    int recognised = 0;
    for (const auto& c : cases) {
        log.clear();
        take("hello there", c.seconds, c.amplitude, c.samples);
        if (c.kept) {
            ++recognised;
            EXPECT_EQ(log.only({"state", "status"}),
                      (Lines{"state:listening", "state:transcribing", "state:idle"}))
                << c.name;
        } else {
            // Dropped silently: no message, nothing processed.
            EXPECT_EQ(log.lines(), (Lines{"level:0", "state:listening", "level:0", "state:idle"})) << c.name;
        }
        // One engine and one recogniser serve the whole table, so the call count is cumulative: 0,
        // 1, 1, 1, 2 over the five rows.
        EXPECT_EQ(recognizer->calls(), recognised) << c.name;
    }
    EXPECT_EQ(dictations(), 2);
}

// A held key reports key-down again and again. The first one opens the take and the rest are
// ignored until the release; the second release then finds no take to end.
TEST_F(EngineTest, AutoRepeatGivesOneTake)
{
    make();
    arm(16000, 0.1f);
    recognizer->say("one take");
    for (int i = 0; i < 5; ++i) {
        desktop.input->key_down("right ctrl");
    }
    // The clock moves by hand, so the hold counts as one second without any real waiting and
    // clears the 0.3 s minimum.
    now = now.load() + 1.0;
    desktop.input->key_up("right ctrl");
    desktop.input->key_up("right ctrl");
    engine->wait_until_quiet();
    EXPECT_EQ(mic->starts, 1);
    EXPECT_EQ(recognizer->calls(), 1);
    EXPECT_EQ(pasted(), Lines{"one take "});
}

// Three forms of "no text": ASCII whitespace, Unicode spaces (no-break and ideographic) and no
// value at all. Each take still passes through "transcribing", but no key is sent and the
// statistics file is never created.
TEST_F(EngineTest, EmptyTranscriptInsertsAndCountsNothing)
{
    for (std::optional<std::string> text :
         {std::optional<std::string>("  \n "), std::optional<std::string>("\u00a0\u3000\t"),
          std::optional<std::string>()}) {
        make();
        take(text);
        EXPECT_EQ(log.only({"state", "status", "stats"}),
                  (Lines{"state:listening", "state:transcribing", "state:idle"}));
        EXPECT_EQ(desktop.keyboard->actions().size(), 0u);
        EXPECT_FALSE(std::filesystem::exists(data.data() / "stats.json"));
        // make() builds the new engine before its assignment destroys the old one, so without this
        // reset two engines would briefly share the same desktop and its hooks.
        engine.reset();
    }
}

// Trimming covers both ends and Unicode spaces, leaves the space between the words alone, and is
// followed by one added space that separates this dictation from the next.
TEST_F(EngineTest, TranscriptIsTrimmedOfAnyWhitespace)
{
    make();
    take("\u3000 hello there\u00a0\n");
    EXPECT_EQ(pasted(), Lines{"hello there "});
}

// Key names are compared exactly, so "Right Ctrl" is not the bound "right ctrl". A mouse event
// with empty strings is a plain move.
TEST_F(EngineTest, OtherKeysAndButtonsDoNothing)
{
    make();
    arm(16000, 0.1f);
    desktop.input->key_down("left ctrl");
    desktop.input->key_down("Right Ctrl");
    desktop.input->mouse("down", "left");
    desktop.input->mouse("", "");
    EXPECT_EQ(mic->starts, 0);
    EXPECT_TRUE(log.lines().empty());
}

// While the button is held, neither a move nor a "double" report for the same button may end the
// take or open a second one; only "up" ends it.
TEST_F(EngineTest, MouseButtonBinding)
{
    cfg.set("hotkey", "mouse:x");
    make();
    arm(16000, 0.1f);
    recognizer->say("from the side button");
    desktop.input->mouse("down", "x");
    desktop.input->mouse("", "");        // a move
    desktop.input->mouse("double", "x"); // another report
    now = now.load() + 0.8;
    desktop.input->mouse("up", "x");
    engine->wait_until_quiet();
    EXPECT_EQ(mic->starts, 1);
    EXPECT_EQ(pasted(), Lines{"from the side button "});
}

// The press that answers capture mode is consumed as the new binding, even when it is the current
// push-to-talk key, so the microphone stays closed throughout. Each choice is saved at once, which
// is why the file is read back through load_config().
TEST_F(EngineTest, CaptureMode)
{
    make();
    engine->start_capture();
    EXPECT_EQ(log.lines(), (Lines{"state:capturing", "status:Press any key or mouse button..."}));

    // A release, a move and a wheel turn change nothing.
    log.clear();
    desktop.input->key_up("f9");
    desktop.input->mouse("", "");
    desktop.input->mouse("", "");
    EXPECT_TRUE(log.lines().empty());

    // The current binding is applied again; no take starts.
    desktop.input->key_down("right ctrl");
    EXPECT_EQ(log.lines(),
              (Lines{"binding:key:right ctrl", "state:idle", "status:Push-to-talk set to Right Ctrl."}));
    EXPECT_EQ(mic->starts, 0);
    EXPECT_EQ(config::load_config()["hotkey"], "key:right ctrl");

    // A mouse button becomes the binding, and push-to-talk follows it.
    engine->start_capture();
    // Cleared after start_capture() this time, so its two signals do not appear in the list below.
    log.clear();
    desktop.input->mouse("down", "x");
    EXPECT_EQ(log.lines(), (Lines{"binding:mouse:x", "state:idle", "status:Push-to-talk set to Mouse 4."}));
    EXPECT_EQ(config::load_config()["hotkey"], "mouse:x");
    // The button is the binding by now, but its press was spent on capture, so this release has no
    // take to end.
    desktop.input->mouse("up", "x");
    EXPECT_EQ(mic->starts, 0);
}

// An open take wins over capture: the request is dropped without a signal, and the key still held
// keeps its meaning as the end of the take.
TEST_F(EngineTest, CaptureIsIgnoredWhileRecording)
{
    make();
    arm(16000, 0.1f);
    desktop.input->key_down("right ctrl");
    log.clear();
    engine->start_capture();
    EXPECT_TRUE(log.lines().empty());
    desktop.input->key_up("right ctrl");
    engine->wait_until_quiet();
}

// Applying a binding directly goes without capture mode but normalises the name and reports the
// same three signals in the same order as a captured key.
TEST_F(EngineTest, WizardPresetAppliesABinding)
{
    make();
    engine->_apply_binding("f9");
    EXPECT_EQ(log.lines(), (Lines{"binding:key:f9", "state:idle", "status:Push-to-talk set to F9."}));
    EXPECT_EQ(cfg.text("hotkey"), "key:f9");
}

// When the microphone fails to open, "listening" is never reported and no take exists, so the
// release must not stop a recorder that never started. The error is not remembered: the next press
// opens the microphone afresh.
TEST_F(EngineTest, MicErrorEndsTheTakeAndTheNextPressTriesAgain)
{
    make();
    mic->start_error = "device busy";
    desktop.input->key_down("right ctrl");
    EXPECT_EQ(log.lines(), (Lines{"level:0", "status:Mic error: device busy", "state:idle"}));
    desktop.input->key_up("right ctrl");
    EXPECT_EQ(mic->stops, 0);

    mic->start_error.clear();
    log.clear();
    take("second try");
    EXPECT_EQ(pasted(), Lines{"second try "});
}

// Pausing acts like a release: the 0.7 s recorded so far is above the minimum, so it is
// transcribed, pasted and counted rather than thrown away.
TEST_F(EngineTest, PauseDuringATakeProcessesIt)
{
    make();
    arm(16000, 0.1f);
    recognizer->say("so far");
    desktop.input->key_down("right ctrl");
    now = now.load() + 0.7;
    engine->set_paused(true);
    engine->wait_until_quiet();
    EXPECT_EQ(pasted(), Lines{"so far "});
    EXPECT_EQ(dictations(), 1);

    // The release of the key finds no take; presses while paused start nothing.
    desktop.input->key_up("right ctrl");
    desktop.input->key_down("right ctrl");
    EXPECT_EQ(mic->starts, 1);
    desktop.input->key_up("right ctrl");

    // Capture still works while paused; resuming only clears the flag.
    engine->start_capture();
    // This press is consumed by capture and never released. The take below presses the same key
    // again and must still start, so a captured press may not be remembered as a key being held.
    desktop.input->key_down("right ctrl");
    engine->set_paused(false);
    take("again");
    EXPECT_EQ(pasted(), (Lines{"so far ", "again "}));
}

// The key that opened a take is the one that ends it, whatever the binding or the model state has
// become by then. Each case changes one of them between press and release.
TEST_F(EngineTest, ReleaseEndsTheTakeItStartedWhateverChangedMeanwhile)
{
    struct Case
    {
        const char* name;
        std::function<void(EngineTest&)> while_held;
        std::string outcome; // the text inserted, or the status shown
    };
    const Case cases[] = {
        {"a reload of the speech model failed",
         [](EngineTest& t) {
             t.load_error = "disk gone";
             t.engine->begin_load();
             // Returns although the key is still down: a take being recorded does not count as
             // unfinished work, only queued jobs do. A failed ASSERT here leaves the lambda, not
             // the whole test.
             t.engine->wait_until_quiet();
             ASSERT_FALSE(t.engine->ready());
         },
         "status:Transcription failed: the speech model is not loaded"},
        {"the wizard picked another binding", [](EngineTest& t) { t.engine->_apply_binding("f9"); },
         "paste:held words "},
    };
    for (const auto& c : cases) {
        // Undo what the previous case left behind. Otherwise the second case would inherit "disk
        // gone" and load no model.
        cfg.set("hotkey", "key:right ctrl");
        load_error.clear();
        make();
        // The desktop outlives each engine and keeps its list of pastes, so only those after this
        // count belong to the current case.
        auto before = pasted().size();
        arm(16000, 0.1f);
        recognizer->say("held words");
        desktop.input->key_down("right ctrl");
        c.while_held(*this);
        now = now.load() + 1.0;
        desktop.input->key_up("right ctrl");
        engine->wait_until_quiet();
        // Without this the microphone would stay open until the next press.
        EXPECT_EQ(mic->starts, mic->stops) << c.name;
        auto got = since(before);
        auto statuses = log.only({"status:Transcription"});
        // Folds the result into one string: an inserted text takes precedence, otherwise the last
        // transcription status is used, and "" means that neither happened.
        std::string outcome = got.empty() ? (statuses.empty() ? "" : statuses.back()) : "paste:" + got.back();
        EXPECT_EQ(outcome, c.outcome) << c.name;
        engine.reset();
    }

    // The release of another key or button does not end a take.
    cfg.set("hotkey", "key:right ctrl");
    make();
    arm(16000, 0.1f);
    // The microphone counters run on from the cases above, hence a baseline rather than a fixed
    // number.
    int stops = mic->stops;
    desktop.input->key_down("right ctrl");
    desktop.input->key_up("left ctrl");
    desktop.input->mouse("up", "left");
    EXPECT_EQ(mic->stops, stops);
    desktop.input->key_up("right ctrl");
    EXPECT_EQ(mic->stops, stops + 1);
    engine->wait_until_quiet();
}

// The recogniser's exception text becomes the tail of the status, and the engine reports idle
// afterwards, so one bad take does not leave it stuck in "transcribing".
TEST_F(EngineTest, RecognitionFailureIsReported)
{
    make();
    recognizer->fail("bad tensor");
    take("lost");
    EXPECT_EQ(log.only({"state", "status"}),
              (Lines{"state:listening", "state:transcribing", "status:Transcription failed: bad tensor",
                     "state:idle"}));
    EXPECT_TRUE(pasted().empty());
}

// Recording goes on while an earlier take is still being recognised, but recognition itself runs
// one take at a time; max_active() of 1 proves the second half.
TEST_F(EngineTest, OverlappingTakesAreProcessedInOrderOfRelease)
{
    make();
    recognizer->hold(true);
    for (const char* text : {"first take", "second take", "third take"}) {
        arm(16000, 0.1f);
        recognizer->say(text);
        desktop.input->key_down("right ctrl");
        now = now.load() + 0.5;
        desktop.input->key_up("right ctrl");
    }
    // The first take is held inside the recogniser; the others were recorded meanwhile.
    ASSERT_TRUE(recognizer->wait_calls(1));
    EXPECT_EQ(mic->starts, 3);
    // Must come before the wait: with the first take still held in the recogniser, the engine
    // would never become quiet.
    recognizer->hold(false);
    engine->wait_until_quiet();
    EXPECT_EQ(pasted(), (Lines{"first take ", "second take ", "third take "}));
    EXPECT_EQ(recognizer->max_active(), 1);
    EXPECT_EQ(dictations(), 3);
}

// This thread plays the user interface while two others play the hooks. A press during a pause
// starts nothing and a pause may cut a take short, so the number of takes varies from run to run.
// What must hold is that each opened microphone is closed again.
TEST_F(EngineTest, HookThreadsAndUserInterfaceInParallel)
{
    make();
    arm(8000, 0.1f);
    for (int i = 0; i < 20; ++i) {
        recognizer->say("word");
    }
    std::thread keys([&] {
        for (int i = 0; i < 20; ++i) {
            desktop.input->key_down("right ctrl");
            // Load and store are two separate steps on the atomic, which is enough only because
            // this thread alone moves the clock.
            now = now.load() + 0.5;
            desktop.input->key_up("right ctrl");
        }
    });
    std::thread mouse([&] {
        for (int i = 0; i < 200; ++i) {
            desktop.input->mouse("", "");
            desktop.input->mouse("down", "left");
        }
    });
    for (int i = 0; i < 20; ++i) {
        // Pauses at i = 3, 10 and 17 and resumes on the following turn.
        engine->set_paused(i % 7 == 3);
        engine->set_output_mode(i % 2 ? "paste" : "type");
    }
    keys.join();
    mouse.join();
    engine->set_paused(false);
    engine->wait_until_quiet();
    EXPECT_EQ(mic->starts, mic->stops);
}

// ---- text output ----

TEST_F(EngineTest, PasteRestoresTheEarlierClipboardAfterTheTargetReadIt)
{
    // Has to be set before make(), because parts() copies the value into the engine's parts.
    settle = 150ms;
    make();
    // The PNG entry needs its explicit length of 6: it contains a zero byte, at which a plain
    // literal would be cut to 4 bytes.
    platform::ClipboardContent earlier{{{"text/plain;charset=utf-8", "earlier"},
                                        {"text/html", "<b>earlier</b>"},
                                        {"image/png", std::string("\x89PNG\0\1", 6)}}};
    desktop.clipboard->user_copy(earlier);
    desktop.set_read_delay(10ms);
    auto started = std::chrono::steady_clock::now();
    take("hello world");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(pasted(), Lines{"hello world "});
    EXPECT_EQ(desktop.keyboard->actions(), Lines{"paste"});
    // Every format of the earlier content is back.
    const auto back = desktop.clipboard->content();
    ASSERT_EQ(back.formats.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.formats[i].mime, earlier.formats[i].mime);
        EXPECT_EQ(back.formats[i].data, earlier.formats[i].data);
    }
    EXPECT_FALSE(desktop.clipboard->marked());
    // Exactly one set and one restore, in this order: the dictation replaces the content once and
    // the earlier content returns once.
    EXPECT_EQ(desktop.clipboard->history(), (Lines{"set:hello world ", "restore:earlier"}));
    // The target reads after 10 ms, yet the take lasts at least 150 ms: the engine lets the settle
    // time pass before it restores. The watcher below gets the text without the added space.
    EXPECT_GE(took, 150ms);
    EXPECT_EQ(*watched, Lines{"hello world"});
}

// The earlier content comes back whether or not the target read the dictation, with one exception:
// something the user copied in the meantime must not be overwritten. The late read at 250 ms still
// falls inside the fixture's 400 ms read limit.
TEST_F(EngineTest, PasteClipboardRules)
{
    struct Case
    {
        const char* name;
        std::optional<std::chrono::milliseconds> read_delay; // absent: never read
        bool reports_reads;
        bool user_copies;      // the user copies something before the target reads
        Lines pasted;          // what the target received
        std::string clipboard; // text on the clipboard afterwards
    };
    const Case cases[] = {
        {"target reads late", 250ms, true, false, {"dictated text "}, "earlier"},
        {"nothing ever read", std::nullopt, true, false, {}, "earlier"},
        {"user copies meanwhile", std::nullopt, true, true, {}, "copied by the user"},
        {"platform cannot report reads", 5ms, false, false, {"dictated text "}, "earlier"},
    };
    for (const auto& c : cases) {
        make();
        desktop.clipboard->user_copy(platform::ClipboardContent::from_text("earlier"));
        desktop.clipboard->set_reports_reads(c.reports_reads);
        desktop.set_read_delay(c.read_delay);
        std::thread user;
        if (c.user_copies) {
            user = std::thread([&] {
                // Waits for the paste chord, so that the copy lands after the dictation was put on
                // the clipboard and not before. The loop ends only if a chord is sent.
                while (desktop.keyboard->paste_count() == 0) {
                    std::this_thread::sleep_for(1ms);
                }
                desktop.clipboard->user_copy(platform::ClipboardContent::from_text("copied by the user"));
            });
        }
        auto before = pasted().size();
        take("dictated text");
        if (user.joinable()) {
            user.join();
        }
        // The target reads on its own schedule, so its text is awaited rather than expected the
        // moment take() returns.
        EXPECT_TRUE(desktop.wait_for_pastes(before + c.pasted.size(), 2s)) << c.name;
        Lines now_pasted = since(before);
        EXPECT_EQ(now_pasted, c.pasted) << c.name;
        EXPECT_EQ(desktop.clipboard->content().text().value_or(""), c.clipboard) << c.name;
        engine.reset();
        desktop.clipboard->set_reports_reads(true);
    }
}

// With no read ever reported, the engine gives up after the limit and restores the clipboard. The
// lower bound shows that it did wait, the upper one that the wait is bounded.
TEST_F(EngineTest, NothingEverReadWaitsAtMostTheLimit)
{
    read_limit = 300ms;
    make();
    desktop.clipboard->user_copy(platform::ClipboardContent::from_text("earlier"));
    desktop.set_read_delay(std::nullopt);
    auto started = std::chrono::steady_clock::now();
    take("unread");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(desktop.clipboard->content().text(), "earlier");
}

// Four failures, in the order of a paste: reading the old content, setting the text, restoring,
// and sending the chord. Only the second and fourth fail the take. Each fake is switched back with
// an empty message before the next step, since one engine serves them all.
TEST_F(EngineTest, PasteFailures)
{
    // Unreadable clipboard: the paste goes on and the dictation stays there.
    make();
    desktop.clipboard->fail_read("no owner");
    take("still pasted");
    EXPECT_EQ(pasted(), Lines{"still pasted "});
    // With no earlier content in hand there is nothing to restore.
    EXPECT_EQ(desktop.clipboard->content().text(), "still pasted ");
    EXPECT_EQ(dictations(), 1);
    desktop.clipboard->fail_read("");

    // The text cannot be put on the clipboard: the take fails, nothing counted.
    log.clear();
    desktop.clipboard->fail_set("clipboard locked");
    take("not pasted");
    EXPECT_EQ(log.only({"status"}), Lines{"status:Transcription failed: clipboard locked"});
    EXPECT_EQ(dictations(), 1);
    desktop.clipboard->fail_set("");

    // Restoring fails: ignored, the dictation counts.
    desktop.clipboard->user_copy(platform::ClipboardContent::from_text("earlier"));
    desktop.clipboard->fail_restore("gone");
    log.clear();
    take("counted anyway");
    EXPECT_TRUE(log.only({"status"}).empty());
    EXPECT_EQ(dictations(), 2);
    desktop.clipboard->fail_restore("");

    // The chord cannot be sent: the dictation stays on the clipboard to paste by hand.
    desktop.clipboard->user_copy(platform::ClipboardContent::from_text("earlier"));
    desktop.keyboard->fail_with("no keyboard");
    log.clear();
    take("paste me by hand");
    EXPECT_EQ(log.only({"status"}), Lines{"status:Transcription failed: no keyboard"});
    // The earlier content is deliberately not restored here, as that would wipe out the only copy
    // of the text the user can still paste.
    EXPECT_EQ(desktop.clipboard->content().text(), "paste me by hand ");
    desktop.keyboard->fail_with("");
}

// Only the exact string "type" selects typing. Another case, a trailing space or a missing entry
// all fall back to pasting.
TEST_F(EngineTest, OutputModes)
{
    struct Case
    {
        std::optional<std::string> mode;
        bool typed;
    };
    const Case cases[] = {
        {"type", true}, {"Type", false}, {"paste", false}, {std::nullopt, false}, {"TYPE ", false}};
    for (const auto& c : cases) {
        if (c.mode) {
            cfg.set("output_mode", *c.mode);
        } else {
            // set() can only store a value, so a missing entry is made by editing a copy of the
            // settings and putting it back.
            auto map = cfg.snapshot();
            map.erase("output_mode");
            cfg.replace(map);
        }
        make();
        std::string before = desktop.keyboard->typed();
        int pastes = desktop.keyboard->paste_count();
        take("café — 你好");
        if (c.typed) {
            // typed() accumulates over all cases, so the text typed earlier is cut off first.
            // Accented and Chinese characters must arrive unchanged.
            EXPECT_EQ(desktop.keyboard->typed().substr(before.size()), "café — 你好 ");
            EXPECT_EQ(desktop.keyboard->last_gap(), 5ms);
            EXPECT_EQ(desktop.keyboard->paste_count(), pastes);
        } else {
            EXPECT_EQ(desktop.keyboard->paste_count(), pastes + 1) << c.mode.value_or("(missing)");
        }
        engine.reset();
    }
}

// One engine serves both takes, so the setting must be read for each take and not once at
// construction.
TEST_F(EngineTest, EditWatchFollowsTheDictionarySetting)
{
    cfg.set("dictionary_enabled", false);
    make();
    take("not watched");
    EXPECT_TRUE(watched->empty());
    cfg.set("dictionary_enabled", true);
    take("watched");
    EXPECT_EQ(*watched, Lines{"watched"});
}

// Replaces three factories to get hold of the callbacks the engine passes to its parts, then calls
// them directly and expects one signal for each call.
TEST_F(EngineTest, CallbacksOfTheOwnedPartsBecomeSignals)
{
    engine::StatusCallback extractor_status, writer_status;
    engine::ProgressCallback progress;
    engine::CorrectionCallback correction;
    std::optional<std::string> audit_model;
    cfg.set("audit_model", "qwen-audit");
    auto p = parts();
    // These factories capture locals by reference, so they may run only while the test body does.
    // They run inside the engine's constructor, which is why the callbacks are filled in before
    // start().
    p.make_extractor = [&](const std::optional<std::string>& key, engine::StatusCallback s,
                           engine::ProgressCallback pr) {
        audit_model = key;
        extractor_status = std::move(s);
        progress = std::move(pr);
        return std::make_unique<FakeExtractor>(extractor, sections);
    };
    p.make_writer = [&](engine::StatusCallback s) {
        writer_status = std::move(s);
        return std::make_unique<FakeWriter>(writer, composed);
    };
    p.make_watcher = [&](engine::CorrectionCallback c) {
        correction = std::move(c);
        return std::make_unique<RecordingWatch>(watched);
    };
    engine = std::make_unique<engine::DictationEngine>(cfg, std::move(p));
    log.attach(*engine);
    EXPECT_EQ(audit_model, "qwen-audit");
    extractor_status("Audit model ready.");
    progress(42);
    writer_status("Writing model ready.");
    correction("Batia", "Bhatia");
    EXPECT_EQ(log.lines(), (Lines{"status:Audit model ready.", "download:42", "status:Writing model ready.",
                                  "correction:Batia>Bhatia"}));
}

// A note skips recording and recognition, so no state signals appear, but it shares the output
// path of a take: trimmed, given one final space, watched for edits and counted. A blank note is
// dropped before any job is queued.
TEST_F(EngineTest, PasteNote)
{
    make();
    engine->paste_note("   \n ", 3.0);
    engine->wait_until_quiet();
    EXPECT_TRUE(pasted().empty());
    EXPECT_TRUE(job_list().empty());

    engine->paste_note("  Area:\nPayroll  ", 4.5);
    engine->wait_until_quiet();
    EXPECT_EQ(pasted(), Lines{"Area:\nPayroll "});
    EXPECT_EQ(log.only({"state", "stats"}), Lines{"stats"});
    auto stats = stats::load_stats();
    EXPECT_EQ(stats["total_dictations"], 1);
    // "Area:" and "Payroll" are split by the line break, which counts as a word boundary and is
    // kept in the pasted text.
    EXPECT_EQ(stats["total_words"], 2);
    EXPECT_DOUBLE_EQ(stats["total_speech_seconds"].get<double>(), 4.5);
    EXPECT_EQ(*watched, Lines{"Area:\nPayroll"});
}

} // namespace
} // namespace tolvan::test
