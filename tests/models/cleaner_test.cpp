// Grammar clean-up: the word-overlap guard, and the wrapper on real llama.cpp
// with tiny models placed in a private hub cache.

#include "models/cleaner.h"
#include "models/llm_fixture.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace tolvan::models::cleaner;
using tolvan::test::ModelCache;
using tolvan::test::Recorder;

// Both come from the cleaner's own constants, so a seeded file lies where TextCleaner looks for
// it.
const std::string kRepo(REPO_ID);
const std::string kFile(FILENAME);

// Words are lower-cased runs of ASCII letters and digits with at most one inner apostrophe. Bytes
// outside ASCII separate words, which is why an accented letter cuts a word in two.
TEST(CleanerWords, WordsAndContentWords)
{
    struct Case
    {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"Don't panic, I'm FINE", {"don't", "panic", "i'm", "fine"}},
        {"don\u2019t", {"don", "t"}}, // a typographic apostrophe splits
        {"rock'n'roll", {"rock'n", "roll"}},
        {"it's 9am at 5'", {"it's", "9am", "at", "5"}},
        {"caf\u00e9 na\u00efve", {"caf", "na", "ve"}},
        {"  ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_words(c.text), c.words) << c.text;
    }
    // Five of the seven words are fillers and drop out: um, you, know, like and uh.
    EXPECT_EQ(_content_words("um you know I like it uh"), (std::vector<std::string>{"i", "it"}));
}

TEST(CleanerWords, OverlapRatio)
{
    struct Case
    {
        std::string original, cleaned;
        // The share of the original's content words that also occur in the cleaned text. In the
        // first case "um" and "uh" are dropped, and of so, the, audit, starts, monday only "so" is
        // missing: 4 / 5 = 0.8. An original without content words scores 1.0, so there is no
        // division by zero.
        double ratio;
    } cases[] = {
        {"um so the audit uh starts monday", "The audit starts on Monday.", 0.8},
        {"can you send me the file", "Sure, here it is.", 0.0},
        {"um uh you know", "", 1.0},
        {"", "anything", 1.0},
        {"the the cat", "The cat.", 1.0},           // each occurrence found
        {"dog cat", "Dog, cat, and a mouse.", 1.0}, // added words do not count
        {"one two three four", "four three", 0.5},  // order does not count
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(_word_overlap_ratio(c.original, c.cleaned), c.ratio) << c.original;
    }
}

// Nothing is seeded, so an attempt to load would leave lines in the log. Blank text has to come
// back with its whitespace intact.
TEST(Cleaner, BlankInputComesBackWithoutLoading)
{
    ModelCache cache;
    Recorder log;
    TextCleaner cleaner(log.text());
    for (std::string text : {"", "   ", "\n\t "}) {
        EXPECT_EQ(cleaner.clean(text), text);
    }
    EXPECT_FALSE(cleaner.ready());
    EXPECT_TRUE(log.texts().empty());
}

// The cases hold the guard's limit between 50% and 80%. "hello from a big red model" keeps hello,
// from and model, 3 of 6 words, and is rejected; 4 of 5 is accepted.
TEST(Cleaner, ReplyIsUsedOrRejectedByTheOverlapGuard)
{
    ModelCache cache;
    cache.seed(kRepo, kFile, "bigram");
    Recorder log;
    TextCleaner cleaner(log.text());
    // The model always answers "Hello from the tiny model.".
    struct Case
    {
        std::string input, result, log_line;
    } cases[] = {
        {"um hello from uh the tiny model", "Hello from the tiny model.", ""},
        {"hello from the big model", "Hello from the tiny model.", ""}, // 4 of 5 content words kept
        {"can you send me a file", "can you send me a file", "  ! cleanup rejected: word overlap 0%"},
        {"hello from a big red model", "hello from a big red model",
         "  ! cleanup rejected: word overlap 50%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::size_t before = log.texts().size();
        EXPECT_EQ(cleaner.clean(c.input), c.result);
        const std::vector<std::string> lines = log.texts();
        if (c.log_line.empty()) {
            // The cleaner loads on its first request, which adds the "Loading" and "ready" lines.
            // Later accepted requests must log nothing, which also shows that the model is not
            // loaded again.
            EXPECT_EQ(lines.size(), before + (before == 0 ? 2 : 0));
        } else {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back(), c.log_line);
        }
    }
    EXPECT_TRUE(cleaner.ready());
    const std::vector<std::string> lines = log.texts();
    EXPECT_EQ(lines[0], "Loading text-cleanup model (downloads ~491 MB on first use)...");
    EXPECT_EQ(lines[1], "Text-cleanup model ready.");
}

TEST(Cleaner, QuotesAroundTheReplyAreRemoved)
{
    ModelCache cache;
    cache.seed(kRepo, kFile, "quoted"); // answers "\"Hello from the tiny model.\""
    TextCleaner cleaner([](const std::string&) {});
    EXPECT_EQ(cleaner.clean("hello from the tiny model"), "Hello from the tiny model.");
}

// A text of fillers scores 1.0 even against an empty reply, so the overlap guard would accept it
// and the dictation would be lost. The empty reply needs its own check.
TEST(Cleaner, EmptyReplyGivesBackTheInput)
{
    ModelCache cache;
    cache.seed(kRepo, kFile, "empty");
    TextCleaner cleaner([](const std::string&) {});
    EXPECT_EQ(cleaner.clean("um uh you know"), "um uh you know");
    EXPECT_EQ(cleaner.clean("hello there"), "hello there");
}

TEST(Cleaner, FailuresGiveBackTheInputAndAreLogged)
{
    struct Case
    {
        const char* name;
        std::function<void(ModelCache&)> setup;
        // An empty string is found in every message, so the first case accepts whatever reason the
        // failed download gives.
        std::string says;
    } cases[] = {
        {"not cached, hub unreachable", [](ModelCache&) {}, ""},
        {"damaged file",
         [](ModelCache& c) { c.seed_bytes(kRepo, kFile, std::string("GGUF") + std::string(64, '\0')); },
         "cannot open the model file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelCache cache;
        c.setup(cache);
        Recorder log;
        TextCleaner cleaner(log.text());
        // load() passes the failure on to its caller, while clean() meets the same failure, logs
        // it and returns the input.
        EXPECT_THROW(cleaner.load(), std::exception);
        EXPECT_FALSE(cleaner.ready());
        EXPECT_EQ(cleaner.clean("keep my words"), "keep my words");
        const std::vector<std::string> lines = log.texts();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("  ! cleanup failed: ", 0), 0u) << lines.back();
        EXPECT_NE(lines.back().find(c.says), std::string::npos) << lines.back();
    }
}

// unload() must make ready() false at once, yet the model has to stay usable until the running
// request is done with it.
TEST(Cleaner, UnloadDuringARequestLetsTheRequestFinish)
{
    ModelCache cache;
    cache.seed(kRepo, kFile, "loop"); // writes until the 400-token cap
    TextCleaner cleaner([](const std::string&) {});
    // Loading beforehand keeps the 50 ms below for the request itself, so unload() meets it while
    // it is writing.
    cleaner.load();
    std::string result;
    std::thread request([&] { result = cleaner.clean("hello from the tiny model"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cleaner.unload();
    EXPECT_FALSE(cleaner.ready());
    request.join();
    // The second "Hello" shows that the reply went on past its first sentence. Reading result is
    // sound only after join(), as the other thread writes it.
    EXPECT_EQ(result.rfind("Hello from the tiny model.Hello", 0), 0u) << result;
    // The next dictation loads it again from the cache.
    EXPECT_EQ(cleaner.clean("hello from the tiny model").rfind("Hello from", 0), 0u);
    EXPECT_TRUE(cleaner.ready());
}

} // namespace
