// Start-up of a process with and without standard streams, and the
// last-chance handlers, each in a process of its own (streams_probe).
#include "support/run_process.h"
#include "support/temp_folder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace fs = std::filesystem;
using namespace tolvan;

namespace {

// One data folder; each start() runs the probe in it.
struct Probe
{
    test::TempFolder data;
    test::ProcessResult result;
    Probe& start(const std::string& mode)
    {
        const std::map<std::string, std::string> env = {{"LOCALAPPDATA", data.path().string()},
                                                        {"APPDATA", ""}};
        result = test::run_process(STREAMS_PROBE, {mode}, env);
        return *this;
    }
    fs::path log() const { return data.path() / "Tolvan" / "tolvan.log"; }
    std::string log_text() const { return fs::exists(log()) ? test::read_bytes(log()) : std::string(); }
};

} // namespace

TEST(ProcessSetup, WithoutStreamsTheLinesGoToTheLogFile)
{
    Probe run;
    EXPECT_EQ(run.start("closed").result.status, 0);
    EXPECT_EQ(run.log_text(), "[probe] progress line\n[audio] stream warning\n");
    // A later start appends.
    run.start("closed");
    EXPECT_EQ(run.log_text(), "[probe] progress line\n[audio] stream warning\n"
                              "[probe] progress line\n[audio] stream warning\n");
}

TEST(ProcessSetup, WithStreamsNothingIsWrittenToTheLogFile)
{
    Probe run;
    EXPECT_EQ(run.start("open").result.status, 0);
    EXPECT_EQ(run.result.out, "[probe] progress line\n");
    EXPECT_EQ(run.result.err, "[audio] stream warning\n");
    EXPECT_FALSE(fs::exists(run.log()));
}

TEST(ProcessSetup, AnEscapedErrorOrACrashIsLoggedAndEndsWithFailure)
{
    struct Case
    {
        const char* mode;
        const char* line;
    } cases[] = {
        {"throw", "[app] unhandled error: nothing caught this\n"},
        {"crash", "[app] crashed: signal 11 (SIGSEGV)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Probe run;
        run.start(c.mode);
        EXPECT_NE(run.result.status, 0);
        EXPECT_NE(run.result.err.find(c.line), std::string::npos) << run.result.err;
        EXPECT_NE(run.log_text().find(c.line), std::string::npos) << run.log_text();
    }
}
