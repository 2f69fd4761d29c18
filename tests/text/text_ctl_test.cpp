// The text commands of tolvanctl, run as a separate program on a temporary
// data folder.

#include "shell/single_instance.h"
#include "support/run_process.h"
#include "support/temp_folder.h"

#include <QProcess>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

using namespace tolvan;

namespace {

// Starts tolvanctl as a separate process for each command and checks its exit status, output and
// error text. Nothing stays in memory between runs, so a dictionary change reaches the next
// command only through the data folder that the runs of a test share. Status 0 means success, 2
// bad arguments, and 1 a change refused while another process holds the program's lock. The last
// test does without the fixture, because its lock holder and the test process itself must use the
// same folder as tolvanctl.
class TextCommands : public ::testing::Test
{
protected:
    test::ProcessResult run(const std::vector<std::string>& args)
    {
        return test::run_process(TOLVANCTL, args, {{"LOCALAPPDATA", temp_.path().string()}, {"APPDATA", ""}});
    }
    test::TempFolder temp_;
};

} // namespace

// Commands with two results separate them with a tab and print it even when a side is empty: "315"
// has no codes and gives a lone tab before the newline.
TEST_F(TextCommands, PrintOneLineEach)
{
    struct Case
    {
        // The normalize and note commands parse their argument as JSON, so 5 is a number and f9
        // needs its own quotes. The label command takes the binding as plain text.
        std::vector<std::string> args;
        // Ratios are printed with six decimals: 16/19 becomes 0.842105.
        const char* out;
    } cases[] = {
        {{"correct", "send it to hmrc"}, "send it to HMRC\n"},
        {{"correct", ""}, "\n"},
        {{"trigger", "Accounting on. Stock count"}, "on\tStock count\n"},
        {{"trigger", "ACCOUNTING OFF!"}, "off\t\n"},
        {{"trigger", "We said accounting on"}, "none\tWe said accounting on\n"},
        {{"command", "Write me an email saying the audit starts"}, "email\tthe audit starts\n"},
        {{"command", "Please write me an email"}, "none\tPlease write me an email\n"},
        {{"plausible", "batia", "Bhatia"}, "yes\n"},
        {{"plausible", "there", "their"}, "no\n"},
        {{"label", "key:right ctrl"}, "Right Ctrl\n"},
        {{"label", "mouse:x2"}, "Mouse 5\n"},
        {{"label", "right alt"}, "Right Alt\n"},
        {{"normalize", "5"}, "key:right ctrl\n"},
        {{"normalize", "null"}, "key:right ctrl\n"},
        {{"normalize", "\"\""}, "key:right ctrl\n"},
        {{"normalize", "\"f9\""}, "key:f9\n"},
        {{"metaphone", "smith"}, "SM0\tXMT\n"},
        {{"metaphone", "315"}, "\t\n"},
        {{"ratio", "walkthru", "walkthrough"}, "0.842105\n"},
        {{"ratio", "", ""}, "1.000000\n"},
        {{"ratio", "M\xc3\xbcller", "Muller"}, "0.833333\n"},
        {{"note", R"({"findings": "Two errors", "area": " Stock "})"},
         "Area:\nStock\n\nFindings:\nTwo errors\n"},
        {{"note", R"({"area": "  "})", "plain words"}, "plain words\n"},
        {{"note", "null", "plain words"}, "plain words\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const test::ProcessResult r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// The order of the steps matters, as each one works on the file left by those before it.
TEST_F(TextCommands, DictionaryCommandsChangeTheUsersFile)
{
    EXPECT_EQ(run({"dictionary", "list"}).out, "");
    EXPECT_EQ(run({"dictionary", "add", "  Bhatia & Co "}).out, "true\n");
    // Differs from the stored entry only in capitals, so it counts as a duplicate and the first
    // spelling stays.
    EXPECT_EQ(run({"dictionary", "add", "bhatia & co"}).out, "false\n");
    EXPECT_EQ(run({"dictionary", "add", "Sharma"}).out, "true\n");
    EXPECT_EQ(run({"dictionary", "list"}).out, "Bhatia & Co\nSharma\n");
    const std::string all = run({"dictionary", "all"}).out;
    EXPECT_EQ(all.substr(0, all.find('\n')), "net realisable value");
    EXPECT_NE(all.find("\nBhatia & Co\n"), std::string::npos);
    // One line per term, with built-in and added ones together, so a change to the built-in list
    // changes this number.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 33);
    // A correction may replace several words at once: "batia and co" becomes one entry and "shar
    // ma" is joined into Sharma.
    EXPECT_EQ(run({"correct", "we met batia and co and shar ma"}).out, "we met Bhatia & Co and Sharma\n");
    EXPECT_EQ(run({"dictionary", "remove", "SHARMA"}).out, "true\n");
    // HMRC is corrected without being in the user's list, and remove works on that list only, so
    // it reports false.
    EXPECT_EQ(run({"dictionary", "remove", "HMRC"}).out, "false\n");
    const test::ProcessResult declined = run({"dictionary", "decline", " Devesh "});
    EXPECT_EQ(declined.status, 0);
    EXPECT_EQ(declined.out, "");
    EXPECT_EQ(run({"plausible", "devish", "Devesh"}).out, "no\n");
    // Compares the exact bytes: two-space indent and no newline at the end. Entries keep their
    // spelling, while the declined " Devesh " is stored trimmed and in lower case.
    EXPECT_EQ(test::read_bytes(temp_.path() / "Tolvan" / "dictionary.json"),
              "{\n  \"entries\": [\n    \"Bhatia & Co\"\n  ],\n  \"declined\": [\n    \"devesh\"\n  ]\n}");
}

TEST_F(TextCommands, BadArgumentsGiveTheUsageLine)
{
    // Covers too few and too many arguments, an unknown dictionary action, text that is not JSON,
    // and valid JSON of the wrong kind, such as an array for a note.
    const std::vector<std::vector<std::string>> bad = {
        {"correct"},
        {"correct", "a", "b"},
        {"trigger"},
        {"command", "a", "b"},
        {"plausible", "one"},
        {"label"},
        {"normalize", "{not json"},
        {"normalize"},
        {"metaphone"},
        {"ratio", "a"},
        {"dictionary"},
        {"dictionary", "add"},
        {"dictionary", "list", "extra"},
        {"dictionary", "rename", "x"},
        {"note"},
        {"note", "[1, 2]"},
        {"note", "{bad", "x"},
        {"note", "{}", "x", "y"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
        const test::ProcessResult r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: tolvanctl " + args[0]), std::string::npos) << r.err;
    }
    // The rejected dictionary commands must stop before anything is written.
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "Tolvan" / "dictionary.json"));
}

TEST(TextCommandsWhileRunning, DictionaryChangesAreRefusedReadsStillWork)
{
    test::TempFolder temp;
    std::filesystem::create_directories(temp.path() / "tmp");
    const std::string tmpdir = (temp.path() / "tmp").string();
    // Set in this process as well as in env below, because the QProcess child inherits it and the
    // lock is later taken from here.
    test::ScopedEnv own_tmpdir("TMPDIR", tmpdir);
    // The lock belongs to a data folder: this test's own, shared by the stand-in
    // program, this process and the tolvanctl runs.
    test::ScopedEnv own_data("LOCALAPPDATA", temp.path().string());
    test::ScopedEnv no_roaming("APPDATA", std::nullopt);
    const std::map<std::string, std::string> env = {
        {"LOCALAPPDATA", temp.path().string()}, {"APPDATA", ""}, {"TMPDIR", tmpdir}};

    QProcess program; // stands in for the running program, holding its lock
    program.start(INSTANCE_PROBE, {"1", "0", "30"});
    ASSERT_TRUE(program.waitForReadyRead(10000));
    ASSERT_EQ(QString::fromUtf8(program.readLine()).trimmed(), "held");

    // Well-formed commands that are refused give status 1, which keeps them apart from the usage
    // errors with status 2.
    for (const char* change : {"add", "remove", "decline"}) {
        const test::ProcessResult r = test::run_process(TOLVANCTL, {"dictionary", change, "Bhatia"}, env);
        EXPECT_EQ(r.status, 1) << change;
        EXPECT_NE(r.err.find("Tolvan is running: quit it first"), std::string::npos) << r.err;
    }
    for (const std::vector<std::string>& read : std::vector<std::vector<std::string>>{
             {"dictionary", "list"}, {"dictionary", "all"}, {"correct", "hmrc"}, {"plausible", "a", "b"}}) {
        EXPECT_EQ(test::run_process(TOLVANCTL, read, env).status, 0) << read[0];
    }
    // Neither the refused changes nor the reads may have created the file.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "Tolvan" / "dictionary.json"));

    program.kill();
    // The process must be gone before its lock can be taken over in the next step.
    program.waitForFinished();
    // Clears what the killed stand-in left, as the next start would.
    ASSERT_TRUE(app::_acquire_single_instance(1, 0));
    // Without this the test process would hold the lock itself and the add below would be refused.
    app::_release_single_instance();
    // The same add that was refused above now succeeds, so the lock was the only obstacle.
    EXPECT_EQ(test::run_process(TOLVANCTL, {"dictionary", "add", "Bhatia"}, env).out, "true\n");
}
