/*
 * Checks how dictations are counted: the words of a text are added to the record of its day and to
 * the overall totals in stats.json, which are then read back as headline numbers and as words per
 * day. The functions find the file through the data folder, so tests that use it first put a
 * temporary folder in place and begin without old counts. Some tests compare the file byte for
 * byte, which makes member order, indentation and number format part of the contract. Others start
 * from damaged, incomplete or unwritable data, where counting has to go on. The last one counts
 * from several threads while another keeps reading the file.
 */
#include "engine/stats.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;
using namespace tolvan;
using stats::Map;
using test::read_bytes;
using test::write_bytes;

// A word is any run of characters between separators, so a lone "-" counts as one, and leading,
// trailing or repeated separators add nothing. Bytes that are not valid UTF-8 count as part of a
// word and do not stop the count.
TEST(CountWords, SplitsAtUnicodeWhitespace)
{
    // The no-break case is written as two joined literals because a hex escape takes in every hex
    // digit that follows: the "b" of "break" would become part of \xa0.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"", 0},
        {"   \t\n ", 0},
        {"one", 1},
        {"-", 1},
        {"one two\tthree", 3},
        {"one  \t two\nthree", 3},
        {"  leading and trailing  ", 3},
        {"no\xc2\xa0"
         "break",
         2},                            // U+00A0
        {"ideo\xe3\x80\x80graphic", 2}, // U+3000
        {"em\xe2\x80\x83space", 2},     // U+2003
        {"line\xe2\x80\xa8sep", 2},     // U+2028
        {"unit\x1fsep", 2},             // U+001F counts as a separator
        {"zero\xe2\x80\x8bwidth", 1},   // U+200B is not whitespace
        {"caf\xc3\xa9 na\xc3\xafve", 2},
        {"bad\xff\xfe bytes", 2},
    };
    for (const auto& [text, words] : cases) {
        EXPECT_EQ(stats::count_words(text), words) << text;
    }
}

TEST(RecordDictation, FirstDictationCreatesTheFile)
{
    test::TempDataFolder data;
    Map result = stats::record_dictation("hello there world", 2.5, "2026-12-20");
    // The exact text fixes the order of the members, the indentation by two spaces and the missing
    // line break at the end.
    EXPECT_EQ(read_bytes(data.data() / "stats.json"), "{\n"
                                                      "  \"days\": {\n"
                                                      "    \"2026-12-20\": {\n"
                                                      "      \"words\": 3,\n"
                                                      "      \"dictations\": 1\n"
                                                      "    }\n"
                                                      "  },\n"
                                                      "  \"total_words\": 3,\n"
                                                      "  \"total_dictations\": 1,\n"
                                                      "  \"total_speech_seconds\": 2.5\n"
                                                      "}");
    // The returned map must match what was saved, so a caller can use it without reading the file
    // again.
    EXPECT_EQ(result, stats::load_stats());
}

// A negative length adds no speaking time, but the words and the dictation still count.
TEST(RecordDictation, NegativeSecondsStillCountTheDictation)
{
    test::TempDataFolder data;
    stats::record_dictation("a b", -4.0, "2026-01-01");
    Map s = stats::load_stats();
    EXPECT_EQ(s["total_words"], 2);
    EXPECT_EQ(s["total_dictations"], 1);
    EXPECT_EQ(s["total_speech_seconds"], 0.0);
    // The comparison of values above would also accept the integer 0, so the text is searched to
    // make sure the total is written as a floating-point number.
    EXPECT_NE(read_bytes(data.data() / "stats.json").find("\"total_speech_seconds\": 0.0"),
              std::string::npos);
}

// The known members are written first in their fixed order, and unknown ones follow with their
// content kept, both at the top level and inside a day. A day that is counted again keeps its
// place.
TEST(RecordDictation, DaysKeepTheirFirstCountedOrderAndUnknownMembersSurvive)
{
    test::TempDataFolder data;
    write_bytes(
        data.data() / "stats.json",
        "{\"note\": {\"x\": \"\\u00e9\"}, \"days\": {\"2026-12-19\": {\"words\": 4, \"dictations\": 1, "
        "\"extra\": true}}, \"total_words\": 4, \"total_dictations\": 1, \"total_speech_seconds\": 3}");
    stats::record_dictation("one", 1.25, "2026-12-21");
    // This goes to the day already in the file: 4 + 2 = 6 words and a second dictation. The totals
    // become 4 + 1 + 2 = 7 words and 3 + 1.25 + 1.0 = 5.25 seconds.
    stats::record_dictation("two words", 1.0, "2026-12-19");
    EXPECT_EQ(read_bytes(data.data() / "stats.json"), "{\n"
                                                      "  \"days\": {\n"
                                                      "    \"2026-12-19\": {\n"
                                                      "      \"words\": 6,\n"
                                                      "      \"dictations\": 2,\n"
                                                      "      \"extra\": true\n"
                                                      "    },\n"
                                                      "    \"2026-12-21\": {\n"
                                                      "      \"words\": 1,\n"
                                                      "      \"dictations\": 1\n"
                                                      "    }\n"
                                                      "  },\n"
                                                      "  \"total_words\": 7,\n"
                                                      "  \"total_dictations\": 3,\n"
                                                      "  \"total_speech_seconds\": 5.25,\n"
                                                      "  \"note\": {\n"
                                                      "    \"x\": \"\\u00e9\"\n"
                                                      "  }\n"
                                                      "}");
}

TEST(RecordDictation, DamagedFilesStartAfresh)
{
    // The cases are an empty file, JSON of the wrong kind, JSON cut short, invalid UTF-8, and a
    // proper object whose members have the wrong types. Each is treated as if nothing had been
    // counted before.
    const std::string cases[] = {"", "[]", "{\"days\": ", "\xff\xff",
                                 "{\"days\": [], \"total_words\": \"many\"}"};
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        // Created inside the loop, so each damaged file is tried in a folder of its own.
        test::TempDataFolder data;
        write_bytes(data.data() / "stats.json", bytes);
        Map s = stats::record_dictation("a b c", 6.0, "2026-12-20");
        EXPECT_EQ(s["total_words"], 3);
        EXPECT_EQ(s["total_dictations"], 1);
        EXPECT_EQ(s["days"]["2026-12-20"]["words"], 3);
        EXPECT_EQ(stats::load_stats(), s);
    }
}

TEST(RecordDictation, UnwritableFolderLosesOnlyThatCount)
{
    test::TempFolder temp;
    // "base" is a regular file, so no data folder can be created beneath it and the save must
    // fail.
    write_bytes(temp.path() / "base", "x");
    test::ScopedEnv local("LOCALAPPDATA", (temp.path() / "base").string());
    Map s = stats::record_dictation("a b", 1.0, "2026-12-20");
    // The returned map includes the new count although it could not be saved; loading afterwards
    // gives zero. The failure is not thrown at the caller.
    EXPECT_EQ(s["total_words"], 2);
    EXPECT_EQ(stats::load_stats()["total_words"], 0);
}

// The speed is words per minute of speech, rounded half to even. The saved time is what typing at
// 40 words per minute would take, less the speaking time: 300 words are 7.5 minutes of typing, and
// 2 minutes of speech leave 5.5. Without speaking time the speed is 0 instead of a division by
// zero.
TEST(Summary, HeadlineNumbers)
{
    struct Case
    {
        std::int64_t words;
        double seconds;
        std::int64_t wpm;
        double saved_minutes;
    } cases[] = {
        {300, 120.0, 150, 5.5},   {301, 120.0, 150, 5.525}, // 150.5 rounds to even
        {303, 120.0, 152, 5.575},                           // 151.5 rounds to even
        {100, 0.0, 0, 2.5},                                 // no speaking time: all typing time is saved
        {0, 0.0, 0, 0.0},         {10, 600.0, 1, 0.0},      // slower than typing: never below 0
    };
    for (const Case& c : cases) {
        Map s = {{"total_words", c.words}, {"total_dictations", 2}, {"total_speech_seconds", c.seconds}};
        Map h = stats::summary(s);
        EXPECT_EQ(h["total_words"], c.words);
        EXPECT_EQ(h["total_dictations"], 2);
        EXPECT_EQ(h["avg_wpm"], c.wpm) << c.words;
        EXPECT_NEAR(h["time_saved_minutes"].get<double>(), c.saved_minutes, 1e-12);
        EXPECT_NEAR(h["time_saved_hours"].get<double>(), c.saved_minutes / 60.0, 1e-12);
    }
    // The map has no total_dictations, so a missing member must not stop the summary: 5.5 minutes
    // are about 0.0917 hours.
    EXPECT_NEAR(stats::summary(Map{{"total_words", 300}, {"total_speech_seconds", 120.0}})["time_saved_hours"]
                    .get<double>(),
                0.0917, 1e-4);
}

// Both a call without an argument and one with an empty object read the file. The two dictations
// give 1 + 299 = 300 words in 120 seconds, the same figures as the first case above.
TEST(Summary, ReadsTheFileWhenGivenNothing)
{
    test::TempDataFolder data;
    EXPECT_EQ(stats::summary()["total_words"], 0);
    stats::record_dictation("w", 120.0, "2026-12-20");
    std::string text;
    for (int i = 0; i < 299; ++i) {
        text += "word ";
    }
    stats::record_dictation(text, 0.0, "2026-12-20");
    Map h = stats::summary(Map::object());
    EXPECT_EQ(h["total_words"], 300);
    EXPECT_EQ(h["total_dictations"], 2);
    EXPECT_EQ(h["avg_wpm"], 150);
    EXPECT_DOUBLE_EQ(h["time_saved_minutes"].get<double>(), 5.5);
}

// The days come from the list of keys, in its order, and a day without a record gives 0 words.
TEST(LastNDays, PairsTheLastKeysWithTheirWords)
{
    test::TempDataFolder data;
    stats::record_dictation("a b c d", 1.0, "2026-12-17");
    const std::vector<std::string> week = {"2026-12-14", "2026-12-15", "2026-12-16", "2026-12-17",
                                           "2026-12-18", "2026-12-19", "2026-12-20"};
    auto pairs = stats::last_n_days(7, "2026-12-20", week);
    ASSERT_EQ(pairs.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(pairs[i].first, week[i]);
        EXPECT_EQ(pairs[i].second, i == 3 ? 4 : 0);
    }
    // The second argument does not affect the result: an invalid day still gives the last three
    // keys of the list.
    auto three = stats::last_n_days(3, "ignored", week);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three.front().first, "2026-12-18");
    // A list shorter than the number asked for is returned as it is, without padding.
    EXPECT_EQ(stats::last_n_days(7, "2026-12-20", {"2026-12-17"}).size(), 1u);
    EXPECT_TRUE(stats::last_n_days(0, "2026-12-20", week).empty());
}

TEST(LastNDays, RecordWithoutWordsCountsZero)
{
    test::TempDataFolder data;
    // One day has a record without "words", the other is a plain number instead of an object. Both
    // must read as 0 and not throw.
    write_bytes(data.data() / "stats.json",
                "{\"days\": {\"2026-12-20\": {\"dictations\": 5}, \"2026-12-19\": 7}}");
    auto pairs = stats::last_n_days(2, "2026-12-20", {"2026-12-19", "2026-12-20"});
    EXPECT_EQ(pairs[0].second, 0);
    EXPECT_EQ(pairs[1].second, 0);
}

// Year, month and day are padded to a fixed width, so comparing keys as strings gives the order of
// the dates. The loop below relies on this to check that the days run from oldest to newest.
TEST(DayKeys, AreZeroPaddedAndEndToday)
{
    EXPECT_EQ(stats::day_key(2026, 3, 7), "2026-03-07");
    EXPECT_EQ(stats::day_key(987, 12, 31), "0987-12-31");
    auto week = stats::last_days(7);
    ASSERT_EQ(week.size(), 7u);
    EXPECT_EQ(week.back(), stats::today_key());
    for (std::size_t i = 1; i < week.size(); ++i) {
        EXPECT_LT(week[i - 1], week[i]);
    }
}

// Each count reads the totals, adds to them and writes them back, so two running at once could
// lose one. All 8 x 40 = 320 must be there at the end, and a reader must not see a half-written
// file at any time.
TEST(RecordDictation, ConcurrentCountsAreAllKept)
{
    test::TempDataFolder data;
    constexpr int kThreads = 8;
    constexpr int kCounts = 40;
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done) {
            const std::string text = read_bytes(data.data() / "stats.json");
            // An empty text is skipped, as there may be no file before the first count. Parsing
            // runs with exceptions off and reports bad JSON as a discarded value, because an
            // exception leaving the thread would end the whole program.
            if (!text.empty() && Map::parse(text, nullptr, false).is_discarded()) {
                ++bad_reads;
            }
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kCounts; ++i) {
                // Odd and even threads use different days, so each day gets 4 x 40 = 160
                // dictations and the changes to both day records and shared totals are mixed.
                stats::record_dictation("one two", 0.5, t % 2 ? "2026-12-19" : "2026-12-20");
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // The reader is stopped only after all the writers have finished, so it watches every write,
    // and it is joined before its counter is read.
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads, 0);
    Map s = stats::load_stats();
    EXPECT_EQ(s["total_dictations"], kThreads * kCounts);
    EXPECT_EQ(s["total_words"], 2 * kThreads * kCounts);
    // 0.5 is exact in binary, so the sum of 160.0 does not depend on the order in which the
    // threads add to it.
    EXPECT_DOUBLE_EQ(s["total_speech_seconds"].get<double>(), 0.5 * kThreads * kCounts);
    EXPECT_EQ(s["days"]["2026-12-19"]["dictations"], kThreads / 2 * kCounts);
    EXPECT_EQ(s["days"]["2026-12-20"]["dictations"], kThreads / 2 * kCounts);
}
