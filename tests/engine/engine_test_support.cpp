/*
 * Builds an engine on the fixture's scripted parts and drives it the way a user would. parts()
 * wires the fakes to the fixture's members, make() starts an engine with them, and take() feeds
 * samples and text, presses and releases the key, and waits for the result. The parts keep
 * pointers to the fixture, so the engine must go before it does.
 */
#include "engine_test_support.h"

#include "text/dictionary.h"

namespace tolvan::test {

// The two paste times are copied here, so a test sets them before make(). load_error is read at
// each load and may change later.
engine::EngineParts EngineTest::parts()
{
    engine::EngineParts p;
    p.desktop = desktop.services();
    p.load_recognizer = [this](const std::string& name) -> std::shared_ptr<engine::SpeechRecognizer> {
        EXPECT_EQ(name, "nemo-parakeet-tdt-0.6b-v2");
        if (!load_error.empty()) {
            throw std::runtime_error(load_error);
        }
        return recognizer;
    };
    p.make_cleaner = [this] { return std::make_unique<FakeCleaner>(cleaner); };
    p.make_extractor = [this](const std::optional<std::string>&, engine::StatusCallback,
                              engine::ProgressCallback) {
        return std::make_unique<FakeExtractor>(extractor, sections);
    };
    p.make_writer = [this](engine::StatusCallback) { return std::make_unique<FakeWriter>(writer, composed); };
    p.make_watcher = [this](engine::CorrectionCallback) { return std::make_unique<RecordingWatch>(watched); };
    // The level callback is dropped: scripted recordings report no levels of their own.
    p.make_recorder = [this](int rate, engine::AudioCapture::LevelCallback) {
        EXPECT_EQ(rate, 16000);
        return std::make_unique<ScriptedCapture>(mic);
    };
    p.clock = [this] { return now.load(); };
    p.today = [] { return std::string("2026-12-20"); };
    p.on_job = [this](const std::string& job) {
        std::lock_guard lock(jobs_mutex);
        jobs.push_back(job);
    };
    p.paste_settle = settle;
    p.paste_read_limit = read_limit;
    return p;
}

void EngineTest::SetUp()
{
    // The dictionary store is process-wide: start each test from this test's
    // data folder, with one name of the user's own.
    dictionary::_reset();
    dictionary::add("Bhatia & Co");
}

void EngineTest::TearDown()
{
    // First, so that no job can touch the dictionary store while it is reset.
    engine.reset();
    dictionary::_reset();
}

void EngineTest::make(bool load)
{
    engine = std::make_unique<engine::DictationEngine>(cfg, parts());
    log.attach(*engine);
    engine->start();
    if (load) {
        engine->begin_load();
        engine->wait_until_quiet();
    }
    // Start-up signals and jobs are forgotten only once the load is finished; earlier, late ones
    // would leak into the test.
    log.clear();
    std::lock_guard lock(jobs_mutex);
    jobs.clear();
}

void EngineTest::take(std::optional<std::string> text,
                      double seconds,
                      float amplitude,
                      std::size_t samples,
                      const std::string& key)
{
    {
        // Samples and text must be in place before the press, and the clock must move between
        // press and release.
        std::lock_guard lock(mic->mutex);
        mic->next.assign(samples, amplitude);
    }
    recognizer->say(std::move(text));
    desktop.input->key_down(key);
    now = now.load() + seconds;
    desktop.input->key_up(key);
    engine->wait_until_quiet();
}

// Work may still be running on return; call wait_until_quiet() before checking results.
void EngineTest::take_without_waiting(std::optional<std::string> text, double seconds)
{
    arm(16000, 0.1f);
    recognizer->say(std::move(text));
    desktop.input->key_down("right ctrl");
    now = now.load() + seconds;
    desktop.input->key_up("right ctrl");
}

std::vector<std::string> EngineTest::job_list()
{
    std::lock_guard lock(jobs_mutex);
    return jobs;
}

} // namespace tolvan::test
