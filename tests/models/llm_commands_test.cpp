// tolvanctl clean | extract | write, run as the user runs them, on the tiny
// models in a private hub cache.

#include "models/hub_fixture.h"
#include "support/run_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using tolvan::test::run_process;
using tolvan::test::TempFolder;

fs::path gguf(const std::string& name)
{
    return fs::path(TINY_GGUF_DIR) / (name + ".gguf");
}

// Runs the program with a cache and data folder of its own, so tests share no state and leave the
// user's models alone. The endpoint is a loopback port where no hub is expected, so a model that
// was not seeded fails to load instead of being downloaded.
struct Ctl
{
    TempFolder cache;
    TempFolder data;

    tolvan::test::ProcessResult run(const std::vector<std::string>& args) const
    {
        return run_process(TOLVANCTL, args,
                           {{"HF_HUB_CACHE", cache.path().string()},
                            {"HF_ENDPOINT", "http://127.0.0.1:9"},
                            {"LOCALAPPDATA", data.path().string()},
                            // The wrappers use all processors but two; on a shared test
                            // machine that many spinning threads can stall each other.
                            {"OMP_THREAD_LIMIT", "4"}});
    }
};

TEST(LlmCommands, EachCommandPrintsTheWrappersResult)
{
    Ctl ctl;
    // The tiny models are stored under the repository and file names of the full ones, as the
    // program finds its models by those names.
    tolvan::test::seed_hub_cache(ctl.cache.path(), "Qwen/Qwen2.5-0.5B-Instruct-GGUF",
                                 {{"qwen2.5-0.5b-instruct-q4_k_m.gguf", gguf("bigram")}});
    tolvan::test::seed_hub_cache(ctl.cache.path(), "Qwen/Qwen2.5-1.5B-Instruct-GGUF",
                                 {{"qwen2.5-1.5b-instruct-q4_k_m.gguf", gguf("quoted")}});
    tolvan::test::seed_hub_cache(ctl.cache.path(), "numind/NuExtract-2.0-2B-GGUF",
                                 {{"NuExtract-2.0-2B-Q4_K_M.gguf", gguf("bigram")}});

    auto cleaned = ctl.run({"clean", "um hello from uh the tiny model"});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.out, "Hello from the tiny model.\n");

    // The input shares no word with "Hello from the tiny model.", hence the overlap of 0%. A
    // rejected cleanup is not a failure: the input is printed unchanged, the reason goes to stderr
    // and the status stays 0.
    auto rejected = ctl.run({"clean", "can you send me a file"});
    EXPECT_EQ(rejected.status, 0) << rejected.err;
    EXPECT_EQ(rejected.out, "can you send me a file\n");
    EXPECT_NE(rejected.err.find("  ! cleanup rejected: word overlap 0%"), std::string::npos) << rejected.err;

    auto written = ctl.run({"write", "email", "tell Sam the invoice is attached"});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "Hello from the tiny model.\n");
    EXPECT_NE(written.err.find("Writing model ready."), std::string::npos) << written.err;

    auto extracted = ctl.run({"extract", "we tested payroll", "HMRC"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    // With exceptions switched off, bad JSON yields a discarded value that is not an object, so
    // the assertion below can print the output instead of the parser throwing.
    nlohmann::json sections = nlohmann::json::parse(extracted.out, nullptr, false);
    ASSERT_TRUE(sections.is_object()) << extracted.out;
    EXPECT_EQ(sections.size(), 5u);
}

TEST(LlmCommands, FallbacksPrintTheInputAndTheStatus)
{
    Ctl ctl; // nothing cached, no hub
    struct Case
    {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{"clean", "keep my words"}, "keep my words\n", "  ! cleanup failed: "},
        {{"extract", "we tested payroll"}, "we tested payroll\n", "Audit model failed to load: "},
        {{"write", "summary", "the call went well"},
         "the call went well\n",
         "Writing model failed to load: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = ctl.run(c.args);
        // Status 1 sets a model that could not run apart from a rejected result (0) and a usage
        // error (2). The user's text still arrives on stdout, so nothing dictated is lost.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        // Only the start of the message is given in the table, since what follows depends on the
        // cause of the failure.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST(LlmCommands, BadArgumentsAreUsageErrors)
{
    Ctl ctl;
    // Covers missing text, one argument too many and "memo", a kind that write does not know. The
    // first word is reused below because the usage line has to name the command that was called.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"clean"}, {"clean", "a", "b"}, {"extract"}, {"write", "memo", "text"}, {"write", "email"}}) {
        auto r = ctl.run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("usage: tolvanctl " + args[0]), std::string::npos) << r.err;
    }
}

} // namespace
