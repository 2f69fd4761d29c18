// The engine on the program's real parts: the Parakeet recogniser and the
// three llama.cpp wrappers on the tiny generated models, laid out in a private
// hub cache; the desktop is the fake one.

#include "engine/standard_parts.h"
#include "engine_test_support.h"
#include "models/hub_fixture.h"

#include <cmath>

namespace tolvan::test {
namespace {

using Lines = std::vector<std::string>;

const std::filesystem::path TINY_GGUF = TINY_GGUF_DIR;

class EngineOnModels : public EngineTest
{
public:
    TempFolder hub;
    ScopedEnv cache_env{"HF_HUB_CACHE", hub.path().string()};
    ScopedEnv home_env{"HF_HOME", std::nullopt};
    // A closed loopback port: a model that is not in the cache fails to download at once.
    ScopedEnv endpoint_env{"HF_ENDPOINT", std::string("http://127.0.0.1:9")};
    ScopedEnv offline_env{"HF_HUB_OFFLINE", std::nullopt};
    bool scripted_speech = true;

    void seed_gguf(const std::string& repo, const std::string& file)
    {
        seed_hub_cache(hub.path(), repo, {{file, TINY_GGUF / "bigram.gguf"}});
    }

    void make_real(bool load = true)
    {
        engine::StandardOptions options;
        options.available_memory = [] { return std::optional<std::uint64_t>(16ull << 30); };
        // A tiny model runs fastest on few threads.
        options.processor_count = [] { return std::optional<unsigned>(4); };
        auto p = engine::standard_parts(desktop.services(), options);
        auto fakes = parts();
        if (scripted_speech) {
            p.load_recognizer = fakes.load_recognizer;
        }
        p.make_recorder = fakes.make_recorder;
        p.clock = fakes.clock;
        p.today = fakes.today;
        p.on_job = fakes.on_job;
        p.paste_settle = settle;
        engine = std::make_unique<engine::DictationEngine>(cfg, std::move(p));
        log.attach(*engine);
        engine->start();
        if (load) {
            engine->begin_load();
            engine->wait_until_quiet();
        }
        log.clear();
    }
};

TEST_F(EngineOnModels, TakeThroughTheRealRecogniser)
{
    seed_parakeet(hub.path(), std::filesystem::path(PARAKEET_FIXTURE) / "constant");
    scripted_speech = false;
    make_real(false);
    engine->begin_load();
    engine->wait_until_quiet();
    EXPECT_EQ(log.only({"status", "ready"}),
              (Lines{"ready:false", "status:Loading speech model - downloads on first use...",
                     "status:Model ready.", "ready:true"}));
    ASSERT_TRUE(engine->ready());

    // A second of a tone: the constant model hears its sentence in any take.
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    }
    {
        std::lock_guard lock(mic->mutex);
        mic->next = tone;
    }
    desktop.input->key_down("right ctrl");
    now = now.load() + 1.0;
    desktop.input->key_up("right ctrl");
    engine->wait_until_quiet();
    EXPECT_EQ(pasted(), Lines{std::string(CONSTANT_SENTENCE) + " "});
    EXPECT_EQ(words(), 6);
}

TEST_F(EngineOnModels, SpeechModelMissingFromTheCache)
{
    scripted_speech = false;
    make_real(false);
    engine->begin_load();
    engine->wait_until_quiet();
    auto statuses = log.only({"status"});
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].rfind("status:Model failed to load: ", 0), 0u) << statuses[1];
    EXPECT_FALSE(engine->ready());
}

TEST_F(EngineOnModels, WritingCommandOnTheRealWriter)
{
    seed_gguf("Qwen/Qwen2.5-1.5B-Instruct-GGUF", "qwen2.5-1.5b-instruct-q4_k_m.gguf");
    make_real();
    take("write me an email saying the invoice is attached");
    auto seen = log.only({"state", "status"});
    // Downloaded, not loaded: "loading", the writer's own messages, then the text.
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[1], "state:transcribing");
    EXPECT_EQ(seen[2], "state:loading");
    EXPECT_EQ(seen[3], "status:Writing email...");
    EXPECT_EQ(seen.back(), "state:idle");
    EXPECT_EQ(pasted(), Lines{"Hello from the tiny model. "});
    EXPECT_EQ(dictations(), 1);
}

TEST_F(EngineOnModels, CleanupOnTheRealCleaner)
{
    seed_gguf("Qwen/Qwen2.5-0.5B-Instruct-GGUF", "qwen2.5-0.5b-instruct-q4_k_m.gguf");
    cfg.set("cleanup", true);
    make_real(); // the start-up load brings the clean-up model in
    take("hello from the tiny model");
    take("quarterly figures were posted");
    // The second answer shares too few words with the dictation and is rejected.
    EXPECT_EQ(pasted(), (Lines{"Hello from the tiny model. ", "quarterly figures were posted "}));
}

TEST_F(EngineOnModels, AuditNoteOnTheRealExtractor)
{
    seed_gguf("numind/NuExtract-2.0-2B-GGUF", "NuExtract-2.0-2B-Q4_K_M.gguf");
    cfg.set("audit_mode", true);
    make_real();
    take("the payroll was checked", 4.0);
    ASSERT_EQ(log.reviews().size(), 1u);
    const auto payload = log.reviews()[0];
    EXPECT_EQ(payload["transcript"].toString().toStdString(), "the payroll was checked");
    EXPECT_DOUBLE_EQ(payload["seconds"].toDouble(), 4.0);
    const auto got = payload["sections"].toMap();
    EXPECT_EQ(got.keys(), (QStringList{"area", "findings", "recommendation", "risk", "work_performed"}));
    EXPECT_TRUE(pasted().empty());
    EXPECT_FALSE(std::filesystem::exists(data.data() / "stats.json"));
}

} // namespace
} // namespace tolvan::test
