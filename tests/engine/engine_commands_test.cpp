// tolvanctl pipeline and dictate: the real engine on the user's settings, with
// nothing pasted and nothing counted.

#include "models/hub_fixture.h"
#include "support/run_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <sstream>

namespace tolvan::test {
namespace {

using Lines = std::vector<std::string>;

class EngineCommands : public ::testing::Test
{
protected:
    // Declared before env, whose initialiser calls temp.path(); members are built in declaration
    // order, so swapping the two would read an unbuilt folder. gtest builds a new fixture for each
    // test, so settings written in one test do not reach another.
    TempFolder temp;
    // Points the child process at folders under temp. The hub cache starts empty, so a test that
    // needs the speech model must seed it under "hub" first.
    std::map<std::string, std::string> env{{"LOCALAPPDATA", (temp.path() / "local").string()},
                                           {"APPDATA", ""},
                                           {"HF_HUB_CACHE", (temp.path() / "hub").string()},
                                           {"HF_HOME", ""},
                                           {"HF_HUB_OFFLINE", "1"}};

    // Has to agree with LOCALAPPDATA in env: the tests put dictionary.json here before a run and
    // look for config.json and stats.json here afterwards.
    std::filesystem::path data() const { return temp.path() / "local" / "Tolvan"; }

    // The output lines up to and including the "insert" line, without those
    // of the audit model's background load.
    ProcessResult run(const std::vector<std::string>& args, Lines* take = nullptr)
    {
        // Each call is a new process, so only what is on disk under temp carries over from one run
        // to the next.
        auto result = run_process(TOLVANCTL, args, env);
        // Lines are appended to take, so a caller that reuses the vector must clear it first.
        // result.out still holds the whole output, skipped lines included.
        if (take) {
            std::istringstream in(result.out);
            for (std::string line; std::getline(in, line);) {
                // The extractor's own messages come from its load thread,
                // at a moment of their own.
                if (line.rfind("status Downloading audit model", 0) == 0 ||
                    line.rfind("status Audit model failed to load", 0) == 0) {
                    continue;
                }
                take->push_back(line);
                // Stopping here makes take->back() the insert line whenever one was printed,
                // whatever follows it in the output.
                if (line.rfind("insert ", 0) == 0) {
                    break;
                }
            }
        }
        return result;
    }
};

// The cases share one data folder and run in order. "accounting on" has to stay last, because it
// saves audit mode in config.json and would change what the cases after it print.
TEST_F(EngineCommands, PipelinePrintsTheSignalsAndTheInsertedText)
{
    write_bytes(data() / "dictionary.json", R"({"entries": ["Bhatia & Co"], "declined": []})");
    struct Case
    {
        std::vector<std::string> args;
        Lines lines;
    };
    // Plain text gains a trailing space, and the dictionary entry turns "batia and co" into
    // "Bhatia & Co". An email request with no content, a blank text and a mode trigger each still
    // end with an insert line, but an empty one.
    const Case cases[] = {
        {{"pipeline", "invoice for batia and co", "2.5"},
         {"state_changed transcribing", "stats_updated", "state_changed idle",
          R"(insert "invoice for Bhatia & Co ")"}},
        {{"pipeline", "write me an email"},
         {"state_changed transcribing", "status Say what the email should say.", "state_changed idle",
          R"(insert "")"}},
        {{"pipeline", "   "}, {"state_changed transcribing", "state_changed idle", R"(insert "")"}},
        {{"pipeline", "accounting on"},
         {"state_changed transcribing", "audit_mode_changed true", "status Audit mode on",
          "state_changed idle", R"(insert "")"}},
    };
    for (const auto& c : cases) {
        Lines lines;
        auto result = run(c.args, &lines);
        EXPECT_EQ(result.status, 0) << c.args[1] << result.err;
        EXPECT_EQ(lines, c.lines) << c.args[1];
    }
    // The trigger switched audit mode for good; nothing was counted.
    EXPECT_NE(read_bytes(data() / "config.json").find("\"audit_mode\": true"), std::string::npos);
    // The first case did emit stats_updated, so the signal alone does not mean that a file was
    // written.
    EXPECT_FALSE(std::filesystem::exists(data() / "stats.json"));

    // In audit mode without the extraction model the plain text goes in.
    Lines lines;
    // Relies on the audit mode that the last case left on in config.json.
    auto result = run({"pipeline", "payroll was checked"}, &lines);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(lines.back(), R"(insert "payroll was checked ")");
    EXPECT_NE(result.out.find("status Audit model still downloading - pasting plain text for now."),
              std::string::npos);
}

TEST_F(EngineCommands, DictateRunsAFileThroughTheRecogniser)
{
    // The expected text is the constant model's sentence and not the words spoken below, so this
    // checks the path through the recogniser, not its accuracy.
    seed_parakeet(temp.path() / "hub", std::filesystem::path(PARAKEET_FIXTURE) / "constant");
    const auto wav = temp.path() / "take.wav";
    ASSERT_EQ(run_process(ESPEAK_BIN, {"-w", wav.string(), "Please take a note."}).status, 0);
    Lines lines;
    auto result = run({"dictate", wav.string()}, &lines);
    EXPECT_EQ(result.status, 0) << result.err;
    // The first "idle" ends the model load and the second ends the take; transcribing starts only
    // after ready_changed true.
    EXPECT_EQ(lines, (Lines{"ready_changed false", "state_changed loading",
                            "status Loading speech model - downloads on first use...", "status Model ready.",
                            "ready_changed true", "state_changed idle", "state_changed transcribing",
                            "stats_updated", "state_changed idle",
                            std::string("insert \"") + CONSTANT_SENTENCE + " \""}));
    EXPECT_FALSE(std::filesystem::exists(data() / "stats.json"));

    // Without the model in the cache the load fails and nothing is inserted.
    std::filesystem::remove_all(temp.path() / "hub");
    // run() appends, so the lines of the successful take must go before the next one.
    lines.clear();
    result = run({"dictate", wav.string()}, &lines);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("status Model failed to load: "), std::string::npos) << result.out;
    // A failed load still prints an insert line, so a reader of the output can wait for it in both
    // outcomes.
    EXPECT_EQ(lines.back(), R"(insert "")");
}

// A wrong number of arguments or a bad third value gives status 2; a well-formed call whose file
// does not exist gives 1. In each case the reason goes to stderr and no insert line is printed.
TEST_F(EngineCommands, BadArguments)
{
    struct Case
    {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {{{"pipeline"}, 2},
                          {{"pipeline", "text", "soon"}, 2},
                          {{"pipeline", "text", "-1"}, 2},
                          {{"pipeline", "a", "1", "b"}, 2},
                          {{"dictate"}, 2},
                          {{"dictate", "/nonexistent/take.wav"}, 1}};
    for (const auto& c : cases) {
        auto result = run(c.args);
        EXPECT_EQ(result.status, c.status) << c.args.back();
        EXPECT_FALSE(result.err.empty()) << c.args.back();
        EXPECT_EQ(result.out.find("insert"), std::string::npos) << c.args.back();
    }
}

} // namespace
} // namespace tolvan::test
