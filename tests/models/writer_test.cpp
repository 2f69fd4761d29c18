// The writing-command writer: reply finishing as a table, and the wrapper on
// real llama.cpp with tiny models whose replies are crafted (quoted, with a
// reasoning block, empty, never ending).

#include "models/llm_fixture.h"
#include "models/writer.h"

#include <gtest/gtest.h>

namespace {

using namespace tolvan::models::writer;
using tolvan::test::ModelCache;
using tolvan::test::Recorder;

// The macros come from the build, and every test below seeds the cache under these names, so the
// seeded file must be the one the Writer looks for.
const std::string kRepo(REPO_ID);
const std::string kFile(FILENAME);

// Fixed memory and processor answers keep the results independent of the machine the tests run on.
// Tests that need other conditions change a copy.
Options fast()
{
    Options o;
    // 8ull << 30 is 8589934592 bytes. The ull matters: shifting a plain int 8 by 30 would
    // overflow.
    o.available_memory = [] { return std::optional<std::uint64_t>(8ull << 30); };
    o.processor_count = [] { return std::optional<unsigned>(4); };
    return o;
}

// The cases pin the order of the steps. In the one with two closing tags, the text up to the first
// </think> goes, and what remains starts with a quote but ends in b, so its quotes stay. A lone
// quote mark stays too, since one character cannot be both the opening and the closing quote,
// while an empty quoted pair leaves nothing and gives an absent result.
TEST(WriterReply, FinishingRules)
{
    struct Case
    {
        std::string reply;
        std::optional<std::string> result;
    } cases[] = {
        {"  Dear Sam,\nThanks.  ", "Dear Sam,\nThanks."},
        {"\" Hello there. \"", "Hello there."},
        {"'Hello there.'", "Hello there."},
        {"\"Hello there.", "\"Hello there."},   // quote at one end only
        {"Hello \"there\"", "Hello \"there\""}, // not at the start
        {"\"Hello there.'", "\"Hello there.'"}, // different quotes
        {"<think>plan it</think>\n\nHello.", "Hello."},
        {"<think>a</think> \"Quoted\" </think> b", "\"Quoted\" </think> b"}, // first </think> only
        {"<think>only thinking</think>", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"", "\""},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_finish_reply(c.reply), c.result) << c.reply;
    }
}

TEST(WriterReply, FormatPrompts)
{
    EXPECT_EQ(format_prompt("memo"), std::nullopt);
    for (const char* key : {"email", "whatsapp", "slack", "text", "formal", "casual", "bullets", "summary"}) {
        EXPECT_TRUE(format_prompt(key).has_value()) << key;
    }
    // Only this prompt is compared word for word, so rewording it means changing this test. The
    // keys above are only checked to exist.
    EXPECT_EQ(format_prompt("text"),
              "Rewrite the user's dictation as a short, natural SMS text message. Keep it brief "
              "and clear. Output ONLY the message.");
}

TEST(Writer, UnknownFormatOrBlankInstructionGivesAbsentWithoutLoading)
{
    ModelCache cache;
    // A loadable model is in place, so the absent results below come from the arguments and not
    // from a failed load.
    cache.seed(kRepo, kFile, "bigram");
    Recorder status;
    Writer w(status.text(), {}, fast());
    EXPECT_EQ(w.write("memo", std::string("hello there")), std::nullopt);
    EXPECT_EQ(w.write("email", std::string("   ")), std::nullopt);
    EXPECT_EQ(w.write("email", std::string()), std::nullopt);
    EXPECT_EQ(w.write("email", std::nullopt), std::nullopt);
    EXPECT_FALSE(w.ready());
    // A load would have reported LOADING_STATUS, as the later tests show, so an empty list means
    // none was started.
    EXPECT_TRUE(status.texts().empty());
}

TEST(Writer, RepliesAreFinishedBeforeInsertion)
{
    struct Case
    {
        std::string model;
        std::optional<std::string> result;
    } cases[] = {
        {"bigram", "Hello from the tiny model."},
        {"quoted", "Hello from the tiny model."},
        {"think", "Hello there."},
        {"empty", std::nullopt},
    };
    // A fresh cache, recorder and Writer per case make each one load from the start. Shared ones
    // would change the status list expected below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        ModelCache cache;
        cache.seed(kRepo, kFile, c.model);
        // Declared before the Writer, so it is destroyed after it and the callback's target
        // outlives its user.
        Recorder status;
        Writer w(status.text(), {}, fast());
        EXPECT_EQ(w.write("email", std::string("  tell Sam the invoice is attached ")), c.result);
        // Holds for the empty model as well: a reply with nothing in it gives an absent result but
        // leaves the model loaded.
        EXPECT_TRUE(w.ready());
        EXPECT_EQ(status.texts(),
                  (std::vector<std::string>{std::string(LOADING_STATUS), std::string(READY_STATUS)}));
    }
}

TEST(Writer, TimeOutGivesAbsentAndTheNextCommandReloadsWithoutDownload)
{
    ModelCache cache;
    cache.seed(kRepo, kFile, "loop"); // writes until the 700-token cap
    Recorder status;
    Options o = fast();
    // Must run out before the loop model reaches its token cap, otherwise the write would end by
    // itself and no TIMEOUT_STATUS would appear.
    o.write_timeout = 0.15;
    Writer w(status.text(), {}, o);
    EXPECT_EQ(w.write("formal", std::string("we can't make it friday")), std::nullopt);
    // The time-out leaves no model ready, which is why the second write starts again with
    // LOADING_STATUS.
    EXPECT_FALSE(w.ready());
    EXPECT_EQ(w.write("formal", std::string("we can't make it friday")), std::nullopt);
    // The same three statuses twice. DOWNLOADING_STATUS is absent from the second round, which
    // shows that the reload uses the cached file.
    const std::vector<std::string> want = {
        std::string(LOADING_STATUS), std::string(READY_STATUS), std::string(TIMEOUT_STATUS),
        std::string(LOADING_STATUS), std::string(READY_STATUS), std::string(TIMEOUT_STATUS),
    };
    EXPECT_EQ(status.texts(), want);
}

TEST(Writer, LoadFailuresGiveAbsentWithTheirStatus)
{
    struct Case
    {
        const char* name;
        // The low case, 3221225471, is one byte less than 3 GiB (3 * 1073741824 = 3221225472), so
        // it tests the edge of the limit.
        std::optional<std::uint64_t> memory;
        bool cached;
        std::string first_status;
    } cases[] = {
        {"low memory", 3221225471ull, true, std::string(MEMORY_STATUS)},
        {"not cached, hub unreachable", 8ull << 30, false, std::string(DOWNLOADING_STATUS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelCache cache;
        if (c.cached) {
            cache.seed(kRepo, kFile, "bigram");
        }
        Recorder status, progress;
        Options o = fast();
        o.available_memory = [m = c.memory] { return m; };
        Writer w(status.text(), progress.number(), o);
        EXPECT_EQ(w.write("email", std::string("hello")), std::nullopt);
        EXPECT_FALSE(w.ready());
        const std::vector<std::string> s = status.texts();
        // Stops here on an empty list, because front() on an empty vector is undefined.
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.front(), c.first_status);
        if (!c.cached) {
            ASSERT_EQ(s.size(), 2u);
            // rfind with position 0 matches only at the start, so the status may carry further
            // details after the fixed text.
            EXPECT_EQ(s[1].rfind(std::string(LOAD_FAILED_STATUS), 0), 0u) << s[1];
        }
        // A failed load must not report completion. Having no progress numbers at all also passes.
        for (int n : progress.numbers()) {
            EXPECT_NE(n, 100);
        }
    }
}

} // namespace
