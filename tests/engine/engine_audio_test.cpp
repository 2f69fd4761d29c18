// The engine with its real microphone path: the PortAudio recorder on a
// virtual microphone with espeak-ng speech played into it, the real recogniser
// on the tiny constant model, and the fake desktop.

#include "engine/standard_parts.h"
#include "engine_test_support.h"
#include "models/hub_fixture.h"
#include "support/run_process.h"
#include "virtual_mic.h"

#include <thread>

namespace tolvan::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class EngineAudio : public EngineTest
{
public:
    static void SetUpTestSuite() { mic_ = new VirtualMic(); }
    static void TearDownTestSuite()
    {
        delete mic_;
        mic_ = nullptr;
    }

    TempFolder hub;
    ScopedEnv cache_env{"HF_HUB_CACHE", hub.path().string()};
    ScopedEnv home_env{"HF_HOME", std::nullopt};
    ScopedEnv offline_env{"HF_HUB_OFFLINE", std::string("1")};
    std::filesystem::path wav;

    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(mic_->error().empty()) << mic_->error();
        seed_parakeet(hub.path(), std::filesystem::path(PARAKEET_FIXTURE) / "constant");
        auto raw = hub.path() / "say.wav";
        wav = hub.path() / "say16.wav";
        ASSERT_EQ(run_process(ESPEAK_BIN, {"-w", raw.string(), "Send the report today."}).status, 0);
        ASSERT_EQ(
            run_process(SOX_BIN, {raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string()}).status,
            0);

        auto p = engine::standard_parts(desktop.services());
        p.paste_settle = settle;
        engine = std::make_unique<engine::DictationEngine>(cfg, std::move(p));
        log.attach(*engine);
        engine->start();
        engine->begin_load();
        engine->wait_until_quiet();
        ASSERT_TRUE(engine->ready());
        log.clear();
    }

    static VirtualMic* mic_;
};

VirtualMic* EngineAudio::mic_ = nullptr;

TEST_F(EngineAudio, SpokenTakeIsInserted)
{
    desktop.input->key_down("right ctrl");
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(mic_->play(wav));
    std::this_thread::sleep_for(200ms);
    desktop.input->key_up("right ctrl");
    engine->wait_until_quiet();

    EXPECT_EQ(pasted(), Lines{std::string(CONSTANT_SENTENCE) + " "});
    EXPECT_EQ(log.only({"state"}), (Lines{"state:listening", "state:transcribing", "state:idle"}));
    // Zero before the recorder starts, the blocks' levels while it runs, zero after.
    auto levels = log.only({"level"});
    ASSERT_GT(levels.size(), 10u);
    EXPECT_EQ(levels.front(), "level:0");
    EXPECT_EQ(levels.back(), "level:0");
    EXPECT_NE(std::find(levels.begin(), levels.end(), "level:block"), levels.end());
    EXPECT_EQ(dictations(), 1);
}

TEST_F(EngineAudio, ShortOrSilentTakesAreDropped)
{
    // A tap of the binding, however loud the room.
    desktop.input->key_down("right ctrl");
    std::this_thread::sleep_for(150ms);
    desktop.input->key_up("right ctrl");
    // A long hold of silence (the keep-alive stream plays zeros).
    desktop.input->key_down("right ctrl");
    std::this_thread::sleep_for(800ms);
    desktop.input->key_up("right ctrl");
    engine->wait_until_quiet();

    EXPECT_EQ(log.only({"state", "status"}),
              (Lines{"state:listening", "state:idle", "state:listening", "state:idle"}));
    EXPECT_TRUE(pasted().empty());
    EXPECT_FALSE(std::filesystem::exists(data.data() / "stats.json"));
}

} // namespace
} // namespace tolvan::test
