// The dictation pipeline and the modes: every branch of a take after
// recognition, where each dictation is counted, and the background loads and
// unloads the mode switches start.

#include "engine_test_support.h"

namespace tolvan::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The setting is changed between two takes of the same engine, without a new make(), so the
// dictionary switch has to be read at each take and not once at construction. The first take
// relies on the default configuration having the dictionary on. Inserted text ends with a space,
// which is why each expected string does too.
TEST_F(EngineTest, DictionaryCorrectionFollowsItsSetting)
{
    make();
    take("invoice for batia and co");
    cfg.set("dictionary_enabled", false);
    take("invoice for batia and co");
    EXPECT_EQ(pasted(), (Lines{"invoice for Bhatia & Co ", "invoice for batia and co "}));
}

// A take that holds only the trigger phrase runs through the normal states but leaves nothing to
// insert. Both "stats" and "review" are in the log filter although neither is expected, so the
// comparison also proves that they were not sent.
TEST_F(EngineTest, TriggerOnlyDictationSwitchesAndInsertsNothing)
{
    make();
    take("accounting on");
    EXPECT_TRUE(cfg.on("audit_mode"));
    // This reads the saved configuration again, so the switch must have been written out and not
    // just changed in memory.
    EXPECT_TRUE(config::load_config()["audit_mode"].get<bool>());
    EXPECT_EQ(
        log.only({"state", "status", "audit", "stats", "review"}),
        (Lines{"state:listening", "state:transcribing", "audit:true", "status:Audit mode on", "state:idle"}));
    EXPECT_TRUE(pasted().empty());
    EXPECT_FALSE(std::filesystem::exists(data.data() / "stats.json"));
    // Entering audit mode swaps the models: the clean-up model is unloaded before the extractor is
    // loaded.
    EXPECT_EQ(job_list(), (Lines{"cleaner.unload", "extractor.load"}));

    // Again while already on: the message, nothing else.
    log.clear();
    take("accounting on");
    // The missing "audit" line shows that the repeated trigger did not switch anything, while the
    // status line still answers the user.
    EXPECT_EQ(log.only({"status", "audit"}), Lines{"status:Audit mode on"});
}

// The trigger is cut from the front of the take and the rest goes on as ordinary text in the mode
// just chosen. Clean-up is on, but its model is not loaded at that moment, so the words are pasted
// uncleaned instead of being held back until it is.
TEST_F(EngineTest, AuditOffTriggerThenNormalPath)
{
    cfg.set("audit_mode", true);
    cfg.set("cleanup", true);
    make();
    // The reload of the clean-up model takes longer than the rest of the take.
    cleaner->hold_loads = true;
    take_without_waiting("accounting off, please send the invoice");
    // The paste is awaited while the clean-up load is still held, so it can't have depended on
    // that load. Releasing the load before this line would let the test pass even if the take
    // waited for the model.
    ASSERT_TRUE(desktop.wait_for_pastes(1, 5s));
    cleaner->release_loads();
    engine->wait_until_quiet();
    EXPECT_FALSE(cfg.on("audit_mode"));
    EXPECT_EQ(log.only({"status", "audit", "review", "stats"}),
              (Lines{"audit:false", "status:Audit mode off", "stats"}));
    // The clean-up model was unloaded by audit mode; its reload has only just started.
    EXPECT_EQ(pasted(), Lines{"please send the invoice "});
    EXPECT_EQ(dictations(), 1);
    // There are two cleaner.load jobs because two places ask for one: leaving audit mode with
    // clean-up on, and then the normal path of the same take, which finds the model still not
    // loaded.
    EXPECT_EQ(job_list(), (Lines{"extractor.unload", "cleaner.load", "cleaner.load"}));
}

// The trigger switches audit mode on and the words after it are treated as an audit note within
// the same take. The model is downloaded but not loaded, so the take shows "state:loading" before
// it goes back to transcribing and sends the review.
TEST_F(EngineTest, AuditOnTriggerWithANoteTakesTheAuditPath)
{
    extractor->downloaded = true;
    make();
    // The load that switching audit mode on starts is still running.
    extractor->hold_loads = true;
    take_without_waiting("accounting on payroll was checked");
    // The take must reach idle while the background load is still held, which shows that the
    // extraction does not wait for that job. Only then is the load released, so that
    // wait_until_quiet() can return.
    ASSERT_TRUE(log.wait_for("state:idle"));
    extractor->release_loads();
    engine->wait_until_quiet();
    EXPECT_EQ(log.only({"state", "status", "audit", "review", "stats"}),
              (Lines{"state:listening", "state:transcribing", "audit:true", "status:Audit mode on",
                     "state:loading", "state:transcribing", "review", "state:idle"}));
    ASSERT_EQ(log.reviews().size(), 1u);
    const auto payload = log.reviews()[0];
    EXPECT_EQ(payload["transcript"].toString().toStdString(), "payroll was checked");
    // The length of the take travels with the review, so that it can be counted later if the note
    // is inserted.
    EXPECT_DOUBLE_EQ(payload["seconds"].toDouble(), 1.0);
    const auto got = payload["sections"].toMap();
    EXPECT_EQ(got.size(), 5);
    EXPECT_EQ(got["findings"].toString().toStdString(), "Two late payments");
    // The extractor gets the note without the trigger phrase, the same text the review shows as
    // its transcript.
    EXPECT_EQ(extractor->inputs, Lines{"payroll was checked"});
    EXPECT_TRUE(pasted().empty());
    // A review is not a dictation yet, so nothing has been counted and no file has been created.
    EXPECT_FALSE(std::filesystem::exists(data.data() / "stats.json"));
}

// Each case is one take of the same words in audit mode with clean-up also switched on. It ends in
// one of two ways: a review, with nothing pasted or counted, or the plain words pasted and
// counted. The plain path is used when the model is missing, when the extraction gives nothing, or
// when audit mode was switched off before the extraction finished.
TEST_F(EngineTest, AuditModeBranches)
{
    struct Case
    {
        const char* name;
        bool ready, downloaded;
        // True makes the extraction return sections; false makes it return nothing at all, which
        // is different from returning sections whose texts are empty.
        bool sections;
        bool switch_off_during; // the user switches audit mode off while it extracts
        // The expected log without listening, idle and the first transcribing line, which are the
        // same for every case.
        Lines seen;
        Lines pasted;
        Lines jobs;
    };
    const Case cases[] = {
        {"model loaded", true, true, true, false, {"state:transcribing", "review"}, {}, {}},
        {"model downloaded only",
         false,
         true,
         true,
         false,
         {"state:loading", "state:transcribing", "review"},
         {},
         {}},
        {"every section empty still counts as sections",
         true,
         true,
         true,
         false,
         {"state:transcribing", "review"},
         {},
         {}},
        {"model missing",
         false,
         false,
         true,
         false,
         {"status:Audit model still downloading - pasting plain text for now.", "stats"},
         {"the note "},
         {"extractor.load"}},
        {"extraction failed", true, true, false, false, {"state:transcribing", "stats"}, {"the note "}, {}},
        {"switched off meanwhile",
         true,
         true,
         true,
         true,
         {"audit:false", "state:transcribing", "stats"},
         {"the note "},
         {"extractor.unload", "cleaner.load"}},
    };
    for (const auto& c : cases) {
        cfg.set("audit_mode", true);
        cfg.set("cleanup", true);
        // The case is recognised by the word "empty" in its name. If it were renamed, it would
        // fall through to the next branch and pass with a filled section, without testing empty
        // ones any more.
        if (std::string(c.name).find("empty") != std::string::npos) {
            sections = Sections{
                {"area", ""}, {"work_performed", ""}, {"findings", ""}, {"risk", ""}, {"recommendation", ""}};
        } else if (c.sections) {
            sections = Sections{{"area", "A"}};
        } else {
            // No value at all stands for a failed extraction, and the take falls back to plain
            // text.
            sections.reset();
        }
        make();
        // Set after the start-up load, which loads the extractor in audit mode.
        extractor->ready = c.ready;
        // The extractor outlives the engine of each case, so its flags and its hook are set anew
        // every time; a hook left from an earlier case would switch audit mode off in a later one.
        extractor->downloaded = c.downloaded;
        extractor->during_request = nullptr;
        if (c.switch_off_during) {
            // The hook runs inside the extraction request, so the mode changes after the take has
            // chosen the audit path. The sections still come back, but the engine has to look at
            // the mode again and paste the plain words. That is why "audit:false" is expected
            // before the second "state:transcribing".
            extractor->during_request = [this] { engine->set_audit_mode(false); };
        }
        // The desktop keeps the pastes of all cases, so the count before the take marks where this
        // case begins.
        auto before = desktop.pasted().size();
        take("the note");
        Lines seen;
        for (const auto& line : log.only({"state", "status", "audit", "review", "stats"})) {
            if (line != "state:listening" && line != "state:idle") {
                seen.push_back(line);
            }
        }
        // The frame's first "transcribing" is common to all cases.
        ASSERT_FALSE(seen.empty()) << c.name;
        seen.erase(seen.begin());
        EXPECT_EQ(seen, c.seen) << c.name;
        Lines now_pasted = since(before);
        EXPECT_EQ(now_pasted, c.pasted) << c.name;
        EXPECT_EQ(job_list(), c.jobs) << c.name;
        // The clean-up model is never used in audit mode.
        EXPECT_EQ(cleaner->requests, 0) << c.name;
        engine.reset();
    }
    // The statistics file is shared by all the cases. Of the six, the missing model, the failed
    // extraction and the switch-off each count one dictation, and the three reviews count none.
    EXPECT_EQ(dictations(), 3);
}

// A phrase such as "write me an email saying ..." hands the words after it to the writing model,
// and the composed text is pasted in their place. If the model is missing or gives nothing useful,
// only the words after the phrase are pasted, so "saying see you friday" yields "see you friday ".
// With the commands off, the phrase is ordinary text and is pasted whole.
TEST_F(EngineTest, WritingCommands)
{
    struct Case
    {
        const char* name;
        bool audit_mode;
        bool writing_commands;
        bool ready, downloaded;
        // What the writer returns. No value and an empty string are separate cases, and both must
        // lead to the plain-text fallback.
        std::optional<std::string> composed;
        std::string said;
        Lines statuses;
        Lines pasted;
        // Whether the take adds a dictation; the one case that inserts nothing must not be
        // counted.
        bool counted;
    };
    const std::string note = "Dear team, see you Friday.";
    const Case cases[] = {
        {"model loaded",
         false,
         true,
         true,
         true,
         note,
         "write me an email saying see you friday",
         {"status:Writing email...", "state:transcribing"},
         {note + " "},
         true},
        {"downloaded, not loaded",
         false,
         true,
         false,
         true,
         note,
         "write me an email see you friday",
         {"state:loading", "status:Writing email...", "state:transcribing"},
         {note + " "},
         true},
        {"in audit mode, no review",
         true,
         true,
         true,
         true,
         note,
         "write me an email saying see you friday",
         {"status:Writing email...", "state:transcribing"},
         {note + " "},
         true},
        {"nothing after the phrase",
         false,
         true,
         true,
         true,
         note,
         "write me an email",
         {"status:Say what the email should say."},
         {},
         false},
        {"model missing",
         false,
         true,
         false,
         false,
         note,
         "write me an email saying see you friday",
         {"status:Writing model downloading - pasting plain text for now."},
         {"see you friday "},
         true},
        {"writer gives nothing",
         false,
         true,
         true,
         true,
         std::nullopt,
         "write me an email saying see you friday",
         {"status:Writing email...", "state:transcribing"},
         {"see you friday "},
         true},
        {"writer gives empty text",
         false,
         true,
         true,
         true,
         std::string(),
         "write me an email saying hi",
         {"status:Writing email...", "state:transcribing"},
         {"hi "},
         true},
        {"commands off",
         false,
         false,
         true,
         true,
         note,
         "write me an email saying hi",
         {},
         {"write me an email saying hi "},
         true},
    };
    for (const auto& c : cases) {
        cfg.set("audit_mode", c.audit_mode);
        cfg.set("writing_commands", c.writing_commands);
        writer->ready = c.ready;
        writer->downloaded = c.downloaded;
        composed = c.composed;
        // The extractor is ready in every case, so in the audit-mode case a missing review is due
        // to the writing command taking precedence and not to a missing model.
        extractor->ready = true;
        make();
        auto before = desktop.pasted().size();
        // Until the first count there is no statistics file, so the starting number is taken as 0
        // in that case. The file is kept across cases, hence the comparison of differences.
        auto counted_before = std::filesystem::exists(data.data() / "stats.json") ? dictations() : 0;
        take(c.said);
        Lines statuses;
        for (const auto& line : log.only({"state", "status", "review"})) {
            // The first "state:transcribing" belongs to every take and is dropped because nothing
            // has been collected before it. A later one is kept, since it marks the return from
            // composing. For a model that is downloaded but not loaded, the log leaves loading,
            // the writing status and transcribing.
            if (line != "state:listening" && line != "state:idle" && line != "state:transcribing") {
                statuses.push_back(line);
            } else if (line == "state:transcribing" && !statuses.empty()) {
                statuses.push_back(line);
            }
        }
        EXPECT_EQ(statuses, c.statuses) << c.name;
        Lines now_pasted = since(before);
        EXPECT_EQ(now_pasted, c.pasted) << c.name;
        auto counted_after = std::filesystem::exists(data.data() / "stats.json") ? dictations() : 0;
        EXPECT_EQ(counted_after - counted_before, c.counted ? 1 : 0) << c.name;
        if (std::string(c.name) == "model missing") {
            // The fallback take also starts fetching the model in the background, so a later
            // command can use it.
            EXPECT_EQ(job_list(), Lines{"writer.load"});
        }
        engine.reset();
    }
}

// A take does not wait for a clean-up model that isn't loaded: it pastes the raw words and starts
// a load, and the next take gets cleaned text.
TEST_F(EngineTest, CleanupInNormalMode)
{
    cfg.set("cleanup", true);
    make(false);
    // Clean-up on but the model not loaded yet: uncleaned, load started silently.
    engine->begin_load();
    engine->wait_until_quiet();
    EXPECT_EQ(job_list(), (Lines{"speech.load", "cleaner.load"}));
    // The start-up load has made the model ready, so it is set back by hand to reach the "not
    // loaded" branch.
    cleaner->ready = false;
    log.clear();
    {
        // Background jobs write this list from other threads, so it is cleared under its lock.
        std::lock_guard lock(jobs_mutex);
        jobs.clear();
    }
    take("first words");
    EXPECT_EQ(job_list(), Lines{"cleaner.load"});
    EXPECT_TRUE(log.only({"status"}).empty());
    take("second words");
    // The cleaned text is one word longer than the spoken one: two words from the first take and
    // three from "Cleaned: second words" make the total of five below.
    EXPECT_EQ(pasted(), (Lines{"first words ", "Cleaned: second words "}));
    // Counted as inserted, after clean-up.
    EXPECT_EQ(words(), 2 + 3);
}

// A plain dictation is counted when it is pasted. An audit note is counted when the reviewed text
// is inserted, with the speaking time of the original take.
TEST_F(EngineTest, WhereDictationsAreCounted)
{
    extractor->downloaded = true;
    make();
    take("one two three", 2.0);
    auto stats = stats::load_stats();
    EXPECT_EQ(stats["total_dictations"], 1);
    EXPECT_EQ(stats["total_words"], 3);
    EXPECT_DOUBLE_EQ(stats["total_speech_seconds"].get<double>(), 2.0);
    EXPECT_EQ(stats["days"]["2026-12-20"]["dictations"], 1);

    // Audit mode with sections: nothing now, the reviewed note when inserted.
    engine->set_audit_mode(true);
    take("a note for review", 3.0);
    EXPECT_EQ(dictations(), 1);
    auto payload = log.reviews().back();
    // The caller hands the seconds from the review back to the engine. Together with the first
    // take that makes 2.0 + 3.0 = 5.0; any other value passed here would end up in the speech
    // total.
    engine->paste_note("Area:\nA", payload["seconds"].toDouble());
    engine->wait_until_quiet();
    stats = stats::load_stats();
    EXPECT_EQ(stats["total_dictations"], 2);
    EXPECT_DOUBLE_EQ(stats["total_speech_seconds"].get<double>(), 5.0);
}

// The setters save what they are given in a normalised form, announce real changes and start the
// matching model jobs. Setting the value that is already in force has no effect at all.
TEST_F(EngineTest, ModeSetters)
{
    make();
    // Output mode: only exactly "type" types.
    for (auto [given, stored] :
         {std::pair{"type", "type"}, std::pair{"Type", "paste"}, std::pair{"", "paste"}}) {
        // The comparison is case-sensitive, and anything unknown, including an empty string, is
        // stored as "paste".
        engine->set_output_mode(given);
        EXPECT_EQ(config::load_config()["output_mode"], stored) << given;
    }

    // Audit mode on and off again quickly, with clean-up on.
    cfg.set("cleanup", true);
    engine->set_audit_mode(true);
    engine->set_audit_mode(false);
    engine->wait_until_quiet();
    // The second switch comes right after the first, yet all four jobs are run in the order they
    // were asked for. None is dropped or overtaken, so the models end in the state of the last
    // switch.
    EXPECT_EQ(job_list(), (Lines{"cleaner.unload", "extractor.load", "extractor.unload", "cleaner.load"}));
    EXPECT_EQ(log.only({"audit"}), (Lines{"audit:true", "audit:false"}));

    // The same value again: nothing at all.
    std::filesystem::remove(data.data() / "config.json");
    log.clear();
    {
        std::lock_guard lock(jobs_mutex);
        jobs.clear();
    }
    engine->set_audit_mode(false);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(job_list().empty());
    // The file was deleted just before the call, so a setter that saved an unchanged value would
    // have created it again.
    EXPECT_FALSE(std::filesystem::exists(data.data() / "config.json"));
}

// Checks which loads and unloads each entry point starts. Audit mode takes precedence over
// clean-up: at start-up the extractor is loaded instead of the clean-up model, and switching
// clean-up on during audit mode loads nothing. Switching clean-up off keeps its model loaded,
// while switching writing commands off unloads the writer. A writer that is already downloaded is
// not loaded ahead of time but by the first command that needs it.
TEST_F(EngineTest, BackgroundJobsOfTheSwitches)
{
    struct Case
    {
        const char* name;
        std::function<void(EngineTest&)> setup;
        std::function<void(engine::DictationEngine&)> act;
        Lines jobs;
    };
    const Case cases[] = {
        {"begin_load in audit mode",
         [](EngineTest& t) {
             t.cfg.set("audit_mode", true);
             t.cfg.set("cleanup", true);
         },
         [](engine::DictationEngine& e) { e.begin_load(); },
         {"speech.load", "extractor.load"}},
        {"begin_load with clean-up",
         [](EngineTest& t) { t.cfg.set("cleanup", true); },
         [](engine::DictationEngine& e) { e.begin_load(); },
         {"speech.load", "cleaner.load"}},
        {"begin_load plain",
         [](EngineTest&) {},
         [](engine::DictationEngine& e) { e.begin_load(); },
         {"speech.load"}},
        {"clean-up on, not loaded",
         [](EngineTest&) {},
         [](engine::DictationEngine& e) { e.set_cleanup(true); },
         {"cleaner.load"}},
        {"clean-up on, already loaded",
         [](EngineTest& t) { t.cleaner->ready = true; },
         [](engine::DictationEngine& e) { e.set_cleanup(true); },
         {}},
        {"clean-up on in audit mode",
         [](EngineTest& t) { t.cfg.set("audit_mode", true); },
         [](engine::DictationEngine& e) { e.set_cleanup(true); },
         {}},
        {"clean-up off",
         [](EngineTest& t) { t.cleaner->ready = true; },
         [](engine::DictationEngine& e) { e.set_cleanup(false); },
         {}},
        {"writing on, not downloaded",
         [](EngineTest&) {},
         [](engine::DictationEngine& e) { e.set_writing_commands(true); },
         {"writer.load"}},
        {"writing on, downloaded",
         [](EngineTest& t) { t.writer->downloaded = true; },
         [](engine::DictationEngine& e) { e.set_writing_commands(true); },
         {}},
        {"writing off",
         [](EngineTest&) {},
         [](engine::DictationEngine& e) { e.set_writing_commands(false); },
         {"writer.unload"}},
    };
    for (const auto& c : cases) {
        // Settings and model flags from the previous case would change which jobs are started, so
        // they go back to their defaults before the setup runs.
        cfg.replace(config::DEFAULTS);
        cleaner->reset();
        writer->reset();
        c.setup(*this);
        // The engine is made without its start-up load, so that the job list holds only what the
        // tested call started.
        make(false);
        c.act(*engine);
        engine->wait_until_quiet();
        EXPECT_EQ(job_list(), c.jobs) << c.name;
        engine.reset();
    }
}

// Outside audit mode the answer is true whatever the state of the model, as none is needed. In
// audit mode a downloaded model is enough, because a take can load it on the way.
TEST_F(EngineTest, AuditModelReady)
{
    struct Case
    {
        bool audit_mode, ready, downloaded, expected;
    };
    const Case cases[] = {{false, false, false, true},
                          {true, false, false, false},
                          {true, true, false, true},
                          {true, false, true, true}};
    // One engine serves all the cases, so the answer has to follow the current setting and model
    // flags and can't be stored.
    make(false);
    for (const auto& c : cases) {
        cfg.set("audit_mode", c.audit_mode);
        extractor->ready = c.ready;
        extractor->downloaded = c.downloaded;
        EXPECT_EQ(engine->audit_model_ready(), c.expected);
    }
}

} // namespace
} // namespace tolvan::test
