/*
 * Runs the tolvanctl program as a child process and checks its exit status, its two output streams
 * and the files it leaves behind. The fixture gives every test a new temporary folder, so tests do
 * not see each other's files. Runs within one test share that folder, so what one command stores
 * the next one reads back.
 */
#include "support/run_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace tolvan;
using nlohmann::json;

namespace {

class Tolvanctl : public ::testing::Test
{
protected:
    test::ProcessResult run(const std::vector<std::string>& args)
    {
        return test::run_process(TOLVANCTL, args,
                                 {{"LOCALAPPDATA", temp_.path().string()}, {"APPDATA", ""}});
    }
    // The child gets the temporary folder as LOCALAPPDATA, so its files are expected in a Tolvan
    // folder directly inside it.
    fs::path data() const { return temp_.path() / "Tolvan"; }
    test::TempFolder temp_;
};

} // namespace

TEST_F(Tolvanctl, ConfigPrintsTheFolderThenTheSettings)
{
    auto r = run({"config"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), data().string());
    // Everything after the first line break must be one JSON document; parse throws on anything
    // else, which fails the test.
    auto map = json::parse(r.out.substr(r.out.find('\n') + 1));
    EXPECT_EQ(map["hotkey"], "key:right ctrl");
    EXPECT_FALSE(fs::exists(data() / "config.json")) << "reading must not write";
}

TEST_F(Tolvanctl, ConfigSetStoresAJsonValue)
{
    ASSERT_EQ(run({"config", "set", "cleanup", "true"}).status, 0);
    ASSERT_EQ(run({"config", "set", "branding", "\"Bj\xc3\xb6rk\""}).status, 0);
    ASSERT_EQ(run({"config", "set", "custom", "{\"a\": [1, 2]}"}).status, 0);
    const std::string file = test::read_bytes(data() / "config.json");
    EXPECT_NE(file.find("\"cleanup\": true"), std::string::npos);
    EXPECT_NE(file.find("\"branding\": \"Bj\\u00f6rk\""), std::string::npos);
    auto r = run({"config"});
    auto map = json::parse(r.out.substr(r.out.find('\n') + 1));
    EXPECT_EQ(map["custom"]["a"][1], 2);
}

TEST_F(Tolvanctl, StatsRecordSummaryAndDays)
{
    ASSERT_EQ(run({"stats", "record", "one two three", "1.5", "2026-12-19"}).status, 0);
    // Without a date the entry counts for today, which is the last of the three days read below.
    ASSERT_EQ(run({"stats", "record", "four", "0.5"}).status, 0);
    auto summary = json::parse(run({"stats"}).out);
    EXPECT_EQ(summary["total_words"], 4);
    EXPECT_EQ(summary["total_dictations"], 2);
    // 3 + 1 words in 1.5 + 0.5 seconds: 4 / 2 * 60 = 120 words a minute.
    EXPECT_EQ(summary["avg_wpm"], 120);

    auto days = json::parse(run({"stats", "days", "3"}).out);
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[2][1], 1); // today's one word
    EXPECT_TRUE(days[2][0].is_string());
}

TEST_F(Tolvanctl, BadArgumentsPrintUsageAndWriteNothing)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"nonsense"},
        {"config", "set"},
        {"config", "set", "cleanup"},
        {"config", "set", "cleanup", "tru"},
        {"config", "get", "cleanup", "true"},
        {"stats", "record"},
        {"stats", "record", "text", "abc"},
        {"stats", "record", "text", "1.0", "yesterday"},
        {"stats", "record", "text", "1.0", "2026-12-20", "extra"},
        {"stats", "days"},
        {"stats", "days", "0"},
        {"stats", "days", "seven"},
        {"stats", "frobnicate"},
    };
    for (const auto& args : cases) {
        auto r = run(args);
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        EXPECT_EQ(r.status, 2) << joined;
        EXPECT_NE(r.err.find("usage: tolvanctl"), std::string::npos) << joined;
        EXPECT_TRUE(r.out.empty()) << joined;
    }
    // The rows all ran against the same folder, so one check here covers every one of them.
    EXPECT_FALSE(fs::exists(data() / "config.json"));
    EXPECT_FALSE(fs::exists(data() / "stats.json"));
}
