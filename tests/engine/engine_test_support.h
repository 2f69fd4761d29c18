#pragma once
// The engine under test with the fake desktop and scripted parts, a clock the
// test moves by hand, and helpers for one push-to-talk take.

#include "engine/engine.h"
#include "engine/stats.h"
#include "engine_fakes.h"
#include "platform/fake/fake_platform.h"
#include "support/temp_folder.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>

namespace tolvan::test {

class EngineTest : public ::testing::Test
{
public:
    using Map = nlohmann::ordered_json;

    TempDataFolder data;
    config::Settings cfg{config::DEFAULTS};
    platform::fake::FakeDesktop desktop;
    std::shared_ptr<ScriptedCapture::State> mic = std::make_shared<ScriptedCapture::State>();
    std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
    std::shared_ptr<ModelScript> cleaner = std::make_shared<ModelScript>();
    std::shared_ptr<ModelScript> extractor = std::make_shared<ModelScript>();
    std::shared_ptr<ModelScript> writer = std::make_shared<ModelScript>();
    std::optional<Sections> sections = Sections{{"area", "Payroll"},
                                                {"work_performed", "Checked the ledger"},
                                                {"findings", "Two late payments"},
                                                {"risk", "Medium"},
                                                {"recommendation", "Chase the supplier"}};
    std::optional<std::string> composed = std::string("Dear team, the meeting moves to Friday.");
    std::string load_error;
    std::atomic<double> now{100.0};
    std::mutex jobs_mutex;
    std::vector<std::string> jobs;
    std::shared_ptr<std::vector<std::string>> watched = std::make_shared<std::vector<std::string>>();
    std::chrono::milliseconds settle{30};
    std::chrono::milliseconds read_limit{400};
    SignalLog log;
    std::unique_ptr<engine::DictationEngine> engine;

    void SetUp() override;
    void TearDown() override;
    engine::EngineParts parts();
    // Creates the engine, installs the hooks and (by default) loads the
    // speech model; then forgets the signals and jobs seen so far.
    void make(bool load = true);
    // One take: the binding held for `seconds` while the microphone gives
    // `samples` constant-amplitude samples, and the recogniser says `text`.
    void take(std::optional<std::string> text,
              double seconds = 1.0,
              float amplitude = 0.1f,
              std::size_t samples = 16000,
              const std::string& key = "right ctrl");
    // The samples the microphone gives for the next takes.
    void arm(std::size_t samples, float amplitude)
    {
        std::lock_guard lock(mic->mutex);
        mic->next.assign(samples, amplitude);
    }
    // The same, returning once the binding is released.
    void take_without_waiting(std::optional<std::string> text, double seconds = 1.0);
    std::vector<std::string> job_list();
    std::int64_t dictations() { return stats::load_stats()["total_dictations"].get<std::int64_t>(); }
    std::int64_t words() { return stats::load_stats()["total_words"].get<std::int64_t>(); }
    std::vector<std::string> pasted() { return desktop.pasted(); }
    // What the target received after its first `count` pastes.
    std::vector<std::string> since(std::size_t count)
    {
        auto all = desktop.pasted();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(count, all.size())),
                                        all.end());
    }
};

} // namespace tolvan::test
