// The audit extractor: prompt layout, reply parsing and the note text as
// tables; loading, the memory guard, download progress against the fake hub,
// time-outs and the idle unload on real llama.cpp with the tiny models.

#include "models/extractor.h"
#include "models/llm_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

using namespace tolvan::models;
using namespace tolvan::models::extractor;
using tolvan::test::eventually;
using tolvan::test::ModelCache;
using tolvan::test::Recorder;

// The first table entry is what an extractor without a key uses, so tests that seed this repo and
// file give it a cached model.
const ModelSpec& default_spec()
{
    return MODELS.front().second;
}

// Replaces the machine's memory and processor figures, so results do not depend on where the tests
// run. Without an argument the memory figure is unknown, which skips the memory guard; 4
// processors give 2 threads.
Options fast(std::optional<std::uint64_t> memory = std::nullopt)
{
    Options o;
    o.available_memory = [memory] { return memory; };
    o.processor_count = [] { return std::optional<unsigned>(4); };
    return o;
}

// An unknown key must select the default model and not fail, so a stale setting still leaves a
// working extractor.
TEST(ExtractorTables, ModelChoiceAndSchema)
{
    struct Case
    {
        std::optional<std::string> key;
        std::string repo, style;
    } cases[] = {
        {std::nullopt, "numind/NuExtract-2.0-2B-GGUF", "nuextract"},
        {"nuextract-2.0-2b", "numind/NuExtract-2.0-2B-GGUF", "nuextract"},
        {"qwen3-1.7b", "unsloth/Qwen3-1.7B-GGUF", "instruct"},
        {"no-such-model", "numind/NuExtract-2.0-2B-GGUF", "nuextract"},
    };
    for (const Case& c : cases) {
        AuditExtractor e(c.key);
        EXPECT_EQ(e.spec().repo_id, c.repo);
        EXPECT_EQ(e.spec().style, c.style);
    }
    const nlohmann::json schema = nlohmann::json::parse(AUDIT_SCHEMA);
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["required"],
              nlohmann::json::array({"area", "work_performed", "findings", "risk", "recommendation"}));
    // Ties the two tables together: a section that has a header in the note must also be a string
    // property of the schema.
    for (const auto& [key, header] : SECTION_HEADERS) {
        EXPECT_EQ(schema["properties"][key]["type"], "string");
    }
}

// The "nuextract" style puts template, names and dictation into one user message. The "instruct"
// style keeps the instructions and names in a system message and sends the dictation alone.
TEST(ExtractorTables, MessagesInBothPromptStyles)
{
    const std::string kTemplate = "# Template:\n{\n"
                                  "    \"area\": \"string\",\n"
                                  "    \"work_performed\": \"string\",\n"
                                  "    \"findings\": \"string\",\n"
                                  "    \"risk\": \"string\",\n"
                                  "    \"recommendation\": \"string\"\n"
                                  "}\n# Context:\n";
    AuditExtractor nuextract;
    std::vector<llm::Message> m = nuextract._messages("  tested the ledger ", {"Bhatia & Co", "HMRC"});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].role, "user");
    // The dictation goes in untrimmed, with its outer spaces. The line of known entities stands
    // between the template heading and the text, and is left out whole when there are no names.
    EXPECT_EQ(m[0].content, kTemplate + "[Known entities: Bhatia & Co, HMRC]\n  tested the ledger ");
    m = nuextract._messages("tested the ledger", {});
    EXPECT_EQ(m[0].content, kTemplate + "tested the ledger");

    AuditExtractor instruct(std::string("qwen3-1.7b"));
    m = instruct._messages("tested", {"HMRC"});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].role, "system");
    EXPECT_EQ(m[0].content, _INSTRUCT_SYSTEM + " Known entities: HMRC.");
    EXPECT_EQ(m[1].role, "user");
    EXPECT_EQ(m[1].content, "tested");
    EXPECT_EQ(instruct._messages("tested", {})[0].content, _INSTRUCT_SYSTEM);
}

// An object always yields all five sections: values are trimmed, missing keys and null become
// empty, the number 3 becomes "3" and unknown keys are dropped. Valid JSON of another kind gives
// nullopt.
TEST(ExtractorTables, ReplyParsing)
{
    struct Case
    {
        std::string reply;
        std::optional<Sections> want;
    } cases[] = {
        {R"({"area":" Payroll ","work_performed":"w","findings":"f","recommendation":"r"})",
         Sections{{"area", "Payroll"},
                  {"work_performed", "w"},
                  {"findings", "f"},
                  {"risk", ""},
                  {"recommendation", "r"}}},
        {R"({"area":3,"risk":null,"extra":"x"})",
         Sections{
             {"area", "3"}, {"work_performed", ""}, {"findings", ""}, {"risk", ""}, {"recommendation", ""}}},
        {R"(["area"])", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_parse_sections(c.reply), c.want) << c.reply;
    }
    // Broken JSON throws and does not give nullopt, so a caller has to handle both outcomes.
    EXPECT_THROW(_parse_sections("{\"area\": \"unclosed"), std::exception);
}

// Absent data, an empty map and sections holding only whitespace all give the fallback text.
// Otherwise empty sections are left out and the rest are trimmed outside, with inner line breaks
// kept. Their order is that of the note and not of the map, whose sorted keys would put the
// recommendation before the risk.
TEST(ExtractorTables, NoteText)
{
    struct Case
    {
        std::optional<Sections> data;
        std::string note;
    } cases[] = {
        {std::nullopt, "FALLBACK"},
        {Sections{}, "FALLBACK"},
        {Sections{{"area", " "},
                  {"work_performed", "\n"},
                  {"findings", ""},
                  {"risk", "\t"},
                  {"recommendation", ""}},
         "FALLBACK"},
        {Sections{{"area", "Payroll"}, {"findings", " Two unapproved\nrises. "}},
         "Area:\nPayroll\n\nFindings:\nTwo unapproved\nrises."},
        {Sections{{"recommendation", "Fix it"}, {"area", "Cash"}, {"risk", "High"}},
         "Area:\nCash\n\nRisk:\nHigh\n\nRecommendation:\nFix it"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(assemble_note(c.data, "FALLBACK"), c.note);
    }
}

// Two processors stay free, but the count never drops below one: 16 gives 14, while 3, 2 and 1 all
// give 1. An unknown count gives 2.
TEST(ExtractorRails, ThreadCountLeavesTwoProcessors)
{
    struct Case
    {
        std::optional<unsigned> processors;
        int threads;
    } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {16, 14}, {std::nullopt, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(thread_count(c.processors), c.threads);
    }
}

TEST(ExtractorRails, DownloadWatcherCountsOnlyNewBytesAndStopsAt99)
{
    tolvan::test::TempFolder blobs;
    // These bytes are there before the watcher starts and must not count; against a total of 1000
    // they would push the very first report to the cap.
    tolvan::test::write_bytes(blobs.path() / "old", std::string(5000, 'x'));
    Recorder progress;
    {
        // The expected total is 1000 bytes, so 250 new ones are 25%. 1500 would be 150% and is
        // held at 99, as 100 is kept for a finished download. Leaving this block destroys the
        // watcher, which has to stop its reports.
        DownloadWatcher watcher(blobs.path(), 1000, 0.02, progress.number());
        ASSERT_TRUE(eventually([&] { return !progress.numbers().empty(); }));
        EXPECT_EQ(progress.numbers().back(), 0);
        tolvan::test::write_bytes(blobs.path() / "new.incomplete", std::string(250, 'x'));
        ASSERT_TRUE(eventually([&] { return progress.numbers().back() == 25; }));
        tolvan::test::write_bytes(blobs.path() / "new.incomplete", std::string(1500, 'x'));
        ASSERT_TRUE(eventually([&] { return progress.numbers().back() == 99; }));
    }
    const std::size_t reports = progress.numbers().size();
    // 100 ms is five report intervals of 0.02 s, time enough for a watcher still running to show
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(progress.numbers().size(), reports) << "reports after stop";
    // A folder that does not exist counts as 0 bytes and raises no error.
    EXPECT_EQ(folder_bytes(blobs.path() / "missing"), 0u);
}

TEST(Extractor, BlankTextGivesAbsentWithoutLoading)
{
    ModelCache cache;
    Recorder status;
    AuditExtractor e(std::nullopt, status.text(), {}, fast());
    EXPECT_EQ(e.extract("  \n "), std::nullopt);
    EXPECT_FALSE(e.ready());
    EXPECT_TRUE(status.texts().empty());
}

// The seeded model is tiny and its wording carries no meaning, so only the keys are checked. They
// come out alphabetically, the order of the map. With the file cached, the status goes straight to
// loading and no download is announced.
TEST(Extractor, ExtractionAlwaysGivesTheFiveSections)
{
    ModelCache cache;
    cache.seed(default_spec().repo_id, default_spec().filename, "bigram");
    Recorder status;
    AuditExtractor e(std::nullopt, status.text(), {}, fast());
    EXPECT_TRUE(e.is_downloaded());
    std::optional<Sections> data = e.extract("um we tested the payroll, two rises lacked approval", {"HMRC"});
    ASSERT_TRUE(data.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : *data) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"area", "findings", "recommendation", "risk", "work_performed"}));
    EXPECT_TRUE(e.ready());
    EXPECT_EQ(status.texts(), (std::vector<std::string>{"Loading audit model...", "Audit model ready."}));
}

TEST(Extractor, ThreadCountFollowsTheProcessorCount)
{
    ModelCache cache;
    cache.seed(default_spec().repo_id, default_spec().filename, "bigram");
    for (auto [processors, threads] : {std::pair<unsigned, int>{2, 1}, {16, 14}}) {
        Options o = fast();
        // The count is copied into the lambda under a new name because C++17 does not allow a
        // structured binding to be captured directly.
        o.processor_count = [p = processors] { return std::optional<unsigned>(p); };
        AuditExtractor e(std::nullopt, {}, {}, o);
        ASSERT_TRUE(e.load());
        EXPECT_EQ(e.model_threads(), threads);
    }
}

// 2 GiB is below the required minimum. The fake hub is reachable, so its empty log proves that the
// guard acts before any request is made, not that a download failed.
TEST(Extractor, MemoryGuardRefusesToLoadOrDownload)
{
    tolvan::test::TempFolder root;
    tolvan::test::FakeHub hub(root.path());
    ModelCache cache;
    tolvan::test::ScopedEnv endpoint("HF_ENDPOINT", hub.url());
    Recorder status;
    AuditExtractor e(std::nullopt, status.text(), {}, fast(2ull << 30));
    EXPECT_FALSE(e.load());
    EXPECT_EQ(e.extract("tested the ledger"), std::nullopt);
    // One message for load() and one for extract(): the refusal is not remembered, and each
    // attempt checks the memory again.
    EXPECT_EQ(status.texts(), std::vector<std::string>(2, std::string(MEMORY_STATUS)));
    EXPECT_TRUE(hub.log().empty()) << hub.log().dump();
    EXPECT_FALSE(e.ready());
}

TEST(Extractor, UnreadableMemoryStatisticSkipsTheGuard)
{
    ModelCache cache;
    cache.seed(default_spec().repo_id, default_spec().filename, "bigram");
    // Exactly the minimum is enough; the guard refuses only below it.
    AuditExtractor enough(std::nullopt, {}, {}, fast(MIN_FREE_RAM_BYTES));
    EXPECT_TRUE(enough.load());
    AuditExtractor unknown(std::nullopt, {}, {}, fast(std::nullopt));
    EXPECT_TRUE(unknown.load());
}

// Serves a tiny model from a fake hub under the default model's repo and file name, while the
// cache starts empty, so load() has to download. The hub must be running before HF_ENDPOINT is
// set, as only then is its address known.
class ExtractorDownload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::filesystem::path repo = root_.path() / default_spec().repo_id;
        std::filesystem::create_directories(repo);
        std::filesystem::copy_file(tolvan::test::tiny_gguf("bigram"), repo / default_spec().filename);
        hub_ = std::make_unique<tolvan::test::FakeHub>(root_.path());
        endpoint_ = std::make_unique<tolvan::test::ScopedEnv>("HF_ENDPOINT", hub_->url());
    }
    void TearDown() override
    {
        // Undone in reverse order, so the variable does not name a hub that has already stopped.
        endpoint_.reset();
        hub_.reset();
    }
    Options options()
    {
        Options o = fast();
        // Short enough for several progress reports during a download of about 1.5 s.
        o.progress_interval_seconds = 0.1;
        return o;
    }

    tolvan::test::TempFolder root_;
    ModelCache cache_;
    std::unique_ptr<tolvan::test::FakeHub> hub_;
    std::unique_ptr<tolvan::test::ScopedEnv> endpoint_;
};

TEST_F(ExtractorDownload, ProgressStaysBelow100UntilTheDownloadCompletes)
{
    hub_->control({{"chunk_delay", 0.002}}); // about 1.5 s for the 45 MB file
    Recorder status, progress;
    AuditExtractor e(std::nullopt, status.text(), progress.number(), options());
    EXPECT_FALSE(e.is_downloaded());
    ASSERT_TRUE(e.load()) << status.texts().back();
    EXPECT_TRUE(e.is_downloaded());
    EXPECT_EQ(status.texts(),
              (std::vector<std::string>{std::string(DOWNLOADING_STATUS), std::string(LOADING_STATUS),
                                        std::string(READY_STATUS)}));
    std::vector<int> p = progress.numbers();
    // About 15 reports fit into the download; asking for 4 leaves room for a slow machine.
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p.back(), 100);
    // Covers every report but the last: values stay within 0 to 99 and never fall, so 100 appears
    // once, at the end.
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        EXPECT_LE(p[i], 99);
        EXPECT_GE(p[i], 0);
        if (i > 0) {
            EXPECT_GE(p[i], p[i - 1]);
        }
    }
    // 45 MB of the table's 990 MB.
    EXPECT_LE(p[p.size() - 2], 5);
}

// A failed download must not look finished. load() returns false and extract() gives nullopt;
// neither throws.
TEST_F(ExtractorDownload, FailedDownloadReportsTheFailureAndNo100)
{
    hub_->control({{"status", 500}, {"status_count", 1000}});
    Recorder status, progress;
    AuditExtractor e(std::nullopt, status.text(), progress.number(), options());
    EXPECT_FALSE(e.load());
    EXPECT_FALSE(e.ready());
    EXPECT_EQ(e.extract("tested the ledger"), std::nullopt);
    const std::vector<std::string> s = status.texts();
    // The extract() call tries to load again and may add messages of its own, so only the first
    // two are checked.
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0], DOWNLOADING_STATUS);
    EXPECT_EQ(s[1].rfind(std::string(LOAD_FAILED_STATUS), 0), 0u) << s[1];
    // The status must be longer than its fixed prefix, which means that a reason follows it.
    EXPECT_GT(s[1].size(), LOAD_FAILED_STATUS.size());
    for (int n : progress.numbers()) {
        EXPECT_NE(n, 100);
    }
}

// A time-out drops the model, so the second extraction has to load it again. Its status is the
// loading one and not the downloading one, which shows that the file came from the cache. READY
// comes before TIMEOUT each time: the load itself is not cut off by the 0.1 s limit.
TEST(Extractor, TimeOutForgetsTheModelAndTheNextExtractionReloadsWithoutDownload)
{
    ModelCache cache;
    cache.seed(default_spec().repo_id, default_spec().filename, "bigram");
    Recorder status;
    Options o = fast();
    o.extract_timeout = 0.1; // grammar-constrained output takes over a second here
    AuditExtractor e(std::nullopt, status.text(), {}, o);
    EXPECT_EQ(e.extract("tested the ledger"), std::nullopt);
    EXPECT_FALSE(e.ready());
    EXPECT_EQ(e.extract("tested the ledger again"), std::nullopt);
    const std::vector<std::string> want = {
        std::string(LOADING_STATUS), std::string(READY_STATUS), std::string(TIMEOUT_STATUS),
        std::string(LOADING_STATUS), std::string(READY_STATUS), std::string(TIMEOUT_STATUS),
    };
    EXPECT_EQ(status.texts(), want);
}

TEST(Extractor, IdleUnloadFollowsTheLastExtractionNotTheLoad)
{
    ModelCache cache;
    cache.seed(default_spec().repo_id, default_spec().filename, "bigram");
    Options o = fast();
    o.idle_unload_seconds = 0.3;
    AuditExtractor e(std::nullopt, {}, {}, o);
    ASSERT_TRUE(e.load());
    // Twice the idle time of 0.3 s, so a timer started by load() would have fired by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(e.ready()) << "loading alone must not start the idle timer";
    ASSERT_TRUE(e.extract("tested the ledger").has_value());
    // Has to run within 0.3 s of the extraction, before the idle timer can unload the model.
    EXPECT_TRUE(e.ready());
    EXPECT_TRUE(eventually([&] { return !e.ready(); }, 5));
    // Unloaded by the timer; the next extraction loads again.
    EXPECT_TRUE(e.extract("tested the ledger").has_value());
}

// The damaged file is present in the cache, so the first status is loading, not downloading.
// Exactly two messages mean a single load attempt for the extraction, and the second carries the
// loader's reason after the fixed prefix.
TEST(Extractor, DamagedModelFileFailsToLoadWithTheReason)
{
    ModelCache cache;
    cache.seed_bytes(default_spec().repo_id, default_spec().filename, "GGUF but not really");
    Recorder status;
    AuditExtractor e(std::nullopt, status.text(), {}, fast());
    EXPECT_EQ(e.extract("tested the ledger"), std::nullopt);
    const std::vector<std::string> s = status.texts();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], LOADING_STATUS);
    EXPECT_EQ(s[1].rfind(std::string(LOAD_FAILED_STATUS) + "cannot open the model file", 0), 0u) << s[1];
}

} // namespace
