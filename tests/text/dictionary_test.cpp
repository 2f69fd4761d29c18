// The dictionary store, its file, phonetic correction and the learning-loop
// test, each against a fresh data folder.

#include "shell/data_file.h"
#include "support/temp_folder.h"
#include "text/dictionary.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace tolvan;
namespace dict = tolvan::dictionary;
using test::read_bytes;
using test::write_bytes;

namespace {

// The store lives in the process, not in the fixture, so it is reset on both sides of each test to
// keep entries from leaking into the next one. data_ is a member, so the redirected data folder
// exists before SetUp and outlasts TearDown.
class Dictionary : public ::testing::Test
{
protected:
    void SetUp() override { dict::_reset(); }
    void TearDown() override { dict::_reset(); }

    fs::path file() const { return data_.data() / "dictionary.json"; }
    void write_file(const std::string& bytes) { write_bytes(file(), bytes); }
    void with_entries(std::initializer_list<const char*> entries)
    {
        // An ASSERT inside a helper returns only from the helper; the calling test records the
        // failure and goes on.
        for (const char* e : entries) {
            ASSERT_TRUE(dict::add(e)) << e;
        }
    }

    test::TempDataFolder data_;
};

} // namespace

// ---------------------------------------------------------------- the store

TEST_F(Dictionary, WithoutAFileOnlyThePackIsKnownLongestFirst)
{
    EXPECT_TRUE(dict::user_entries().empty());
    const std::vector<std::string> all = dict::all_entries();
    // The pack's size is pinned here, and the counts of 31 further down build on it.
    ASSERT_EQ(all.size(), 31u);
    EXPECT_EQ(all[0], "net realisable value"); // twenty characters, pack order
    EXPECT_EQ(all[1], "audit working papers");
    EXPECT_EQ(all.back(), "FRC");
    // Neighbours may be equal in length, and length is counted in bytes. The order matters to
    // correction, where longer entries get the first claim on the words of a text.
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i - 1].size(), all[i].size()) << all[i];
    }
    EXPECT_FALSE(fs::exists(file())); // reading never writes
}

TEST_F(Dictionary, AddTrimsAndRefusesCaseInsensitiveDuplicates)
{
    EXPECT_TRUE(dict::add("  Bhatia & Co  "));
    EXPECT_EQ(dict::user_entries(), std::vector<std::string>{"Bhatia & Co"});
    EXPECT_EQ(read_bytes(file()), "{\n  \"entries\": [\n    \"Bhatia & Co\"\n  ],\n  \"declined\": []\n}");
    // Deleting the file turns it into a write detector: the store still knows the entry from
    // memory, and any save would bring the file back.
    fs::remove(file());
    EXPECT_FALSE(dict::add("bhatia & co"));
    EXPECT_FALSE(fs::exists(file())) << "a refused add must not rewrite the file";
    for (const char* blank : {"", "   ", "\t\n"}) {
        EXPECT_FALSE(dict::add(blank)) << '"' << blank << '"';
    }
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Dictionary, UserFormsBeatThePackButThePackStays)
{
    struct Case
    {
        const char* added;
        const char* listed;
    } cases[] = {{"HMRC", "HMRC"}, {"hmrc", "hmrc"}};
    // A user entry hides the pack term that equals it ignoring case, so the total stays 31 and
    // only the listed spelling changes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.added);
        dict::_reset();
        fs::remove(file());
        EXPECT_TRUE(dict::add(c.added)); // the pack is not consulted
        const auto all = dict::all_entries();
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [](const std::string& e) { return e == "HMRC" || e == "hmrc"; }),
                  1);
        EXPECT_NE(std::find(all.begin(), all.end(), c.listed), all.end());
        EXPECT_EQ(all.size(), 31u);
    }
    // The last round left "hmrc" in the store, so this removal also has to match ignoring case.
    // Afterwards the pack's own HMRC shows again, which keeps the total at 31.
    EXPECT_TRUE(dict::remove("HMRC"));  // the user's entry
    EXPECT_FALSE(dict::remove("HMRC")); // pack terms cannot be removed
    EXPECT_EQ(dict::all_entries().size(), 31u);
}

TEST_F(Dictionary, RemoveMatchesCaseButDoesNotTrim)
{
    write_file(R"({"entries": ["Ann", "ann", "Bhatia & Co"], "declined": []})");
    EXPECT_FALSE(dict::remove(" Bhatia & Co"));
    // Loading does not merge "Ann" and "ann", although add would refuse the second. The single
    // remove below takes out both, which leaves one entry of three.
    EXPECT_EQ(dict::user_entries().size(), 3u);
    EXPECT_TRUE(dict::remove("ANN"));
    EXPECT_EQ(dict::user_entries(), std::vector<std::string>{"Bhatia & Co"});
    fs::remove(file());
    EXPECT_FALSE(dict::remove("nobody"));
    EXPECT_FALSE(fs::exists(file())) << "a remove that removed nothing must not write";
}

TEST_F(Dictionary, DeclinedTermsAreTrimmedLowerCasedAndUnique)
{
    dict::decline("  Devesh ");
    EXPECT_TRUE(dict::is_declined("DEVESH"));
    EXPECT_TRUE(dict::is_declined(" devesh"));
    // The whole term is compared, so the beginning of a declined word is not declined itself.
    EXPECT_FALSE(dict::is_declined("Dev"));
    EXPECT_EQ(dict::load().declined, std::vector<std::string>{"devesh"});
    fs::remove(file());
    dict::decline("DEVESH");
    dict::decline("   ");
    EXPECT_FALSE(fs::exists(file()));
    // The file is gone at this point, so the count comes from memory: neither the repeated term
    // nor the blank one was added.
    EXPECT_EQ(dict::load().declined.size(), 1u);
}

TEST_F(Dictionary, FileFormatKeepsOtherMembersAndEscapesNonAscii)
{
    // The members are deliberately out of order. Saving puts entries and declined first and then
    // the unknown members in the order they had, with their values intact.
    write_file(R"({"version": 3, "declined": ["x"], "entries": [], "extra": {"a": [1, 2]}})");
    EXPECT_TRUE(dict::add("M\xc3\xbcller"));       // ü
    EXPECT_TRUE(dict::add("\xf0\x9f\x98\x80 Co")); // beyond the basic plane
    // Characters outside ASCII are written as UTF-16 escapes. U+00FC fits in one, while U+1F600
    // lies above U+FFFF and needs the surrogate pair d83d and de00.
    EXPECT_EQ(read_bytes(file()), "{\n"
                                  "  \"entries\": [\n"
                                  "    \"M\\u00fcller\",\n"
                                  "    \"\\ud83d\\ude00 Co\"\n"
                                  "  ],\n"
                                  "  \"declined\": [\n"
                                  "    \"x\"\n"
                                  "  ],\n"
                                  "  \"version\": 3,\n"
                                  "  \"extra\": {\n"
                                  "    \"a\": [\n"
                                  "      1,\n"
                                  "      2\n"
                                  "    ]\n"
                                  "  }\n"
                                  "}");
    // Dropping the copy in memory forces a real read, which shows that the escapes decode to the
    // original bytes.
    dict::_reset();
    EXPECT_EQ(dict::user_entries(), (std::vector<std::string>{"M\xc3\xbcller", "\xf0\x9f\x98\x80 Co"}));
}

TEST_F(Dictionary, DamagedFilesCountAsEmptyAndAreReplacedAtTheNextChange)
{
    const char* damaged[] = {
        "{not json",
        "[\"Bhatia\"]", // not an object
        "\"Bhatia\"",
        "{\"entries\": \"Bhatia\"}",     // not an array
        "{\"entries\": [\"\xff\xfe\"]}", // not UTF-8
        "",
    };
    for (const char* bytes : damaged) {
        SCOPED_TRACE(bytes);
        // Without the reset the store would answer with "Sharma" from the previous round and never
        // look at the new bytes.
        dict::_reset();
        write_file(bytes);
        EXPECT_TRUE(dict::user_entries().empty());
        EXPECT_EQ(read_bytes(file()), bytes) << "reading must leave the file alone";
        EXPECT_TRUE(dict::add("Sharma"));
        EXPECT_EQ(read_bytes(file()), "{\n  \"entries\": [\n    \"Sharma\"\n  ],\n  \"declined\": []\n}");
    }
    // Elements that are not strings are skipped; the strings are kept.
    dict::_reset();
    write_file(R"({"entries": ["Ann", 5, null, "Sharma"], "declined": [true, "devesh"]})");
    EXPECT_EQ(dict::user_entries(), (std::vector<std::string>{"Ann", "Sharma"}));
    EXPECT_TRUE(dict::is_declined("devesh"));
}

TEST_F(Dictionary, TheFileIsReadOnceAndAFailedWriteKeepsTheChangeInMemory)
{
    write_file(R"({"entries": ["Sharma"]})");
    EXPECT_EQ(dict::user_entries().size(), 1u);
    write_file(R"({"entries": ["Someone", "Else"]})");
    // The first read fills the store, and later edits of the file from outside go unnoticed until
    // a reset.
    EXPECT_EQ(dict::user_entries(), std::vector<std::string>{"Sharma"});

    // A folder where the file should be makes every write fail.
    fs::remove(file());
    fs::create_directory(file());
    // True means that the store changed, not that it was saved. The correction below already uses
    // the unsaved entry.
    EXPECT_TRUE(dict::add("Bhatia"));
    EXPECT_TRUE(dict::remove("Sharma"));
    EXPECT_EQ(dict::user_entries(), std::vector<std::string>{"Bhatia"});
    EXPECT_EQ(dict::correct("batia"), "Bhatia");
    EXPECT_TRUE(fs::is_directory(file()));
}

// ---------------------------------------------------------------- helpers

TEST(DictionaryHelpers, Tokens)
{
    // Hyphen, straight apostrophe, ampersand and underscore belong to tokens, even when a hyphen
    // or ampersand stands alone. Commas, stops and spaces only separate.
    struct Case
    {
        const char* text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"cut-off Bhatia's P11D & - x_y", {"cut-off", "Bhatia's", "P11D", "&", "-", "x_y"}},
        {"Bhatia\xe2\x80\x99s", {"Bhatia", "s"}}, // a typographic apostrophe splits
        {"M\xc3\xbcller, \xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd!",
         {"M\xc3\xbcller", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"}},
        {"  ,.;  ", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> got;
        for (const dict::Token& t : dict::_tokens(c.text)) {
            got.push_back(t.text);
        }
        EXPECT_EQ(got, c.tokens);
    }
    // Offsets count characters, end exclusive; byte offsets locate the text.
    const auto t = dict::_tokens("\xc3\xbc ab");
    // The first letter is one character but two bytes, so "ab" begins at character 2 and byte 3,
    // and ends before character 4 and byte 5.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].start, 2u);
    EXPECT_EQ(t[1].end, 4u);
    EXPECT_EQ(t[1].byte_start, 3u);
    EXPECT_EQ(t[1].byte_end, 5u);
}

TEST(DictionaryHelpers, NormalForms)
{
    // A normal form is lower case with only ASCII letters and digits left, so the u with umlaut is
    // dropped and not turned into a plain u. An ampersand becomes "and" only when it is the whole
    // token. Lower-casing comes before the filter: the Kelvin sign turns into an ordinary k and
    // survives. Its literal is split because the e after it would be read as another hex digit.
    struct Case
    {
        const char* token;
        const char* norm;
    } cases[] = {
        {"&", "and"},
        {"Bhatia's", "bhatias"},
        {"cut-off", "cutoff"},
        {"M\xc3\xbcller", "mller"},
        {"P11D", "p11d"},
        {"x_y", "xy"},
        {"-", ""},
        {"\xe2\x84\xaa"
         "elvin",
         "kelvin"},
        {"&&", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dict::_norm(c.token), c.norm) << c.token;
    }
    EXPECT_EQ(dict::_common_word_count(), 285u);
    for (const char* w : {"the", "grand", "co", "recommendation", "dont"}) {
        EXPECT_TRUE(dict::_is_common_word(w)) << w;
    }
    // The lookup expects a normal form: a capital is enough to miss, which is why callers pass the
    // result of _norm. For the same reason the list holds "dont" without its apostrophe.
    for (const char* w : {"bhatia", "The", "hmrc", ""}) {
        EXPECT_FALSE(dict::_is_common_word(w)) << w;
    }
}

TEST(DictionaryHelpers, CloseCodes)
{
    // The cases describe a narrow tolerance: at least three characters in both codes, the same
    // first one, and at most one insertion, deletion or replacement. ABCD against ABDC fails
    // because a swap counts as two changes, and PT against PTS fails on length.
    struct Case
    {
        const char* a;
        const char* b;
        bool close;
    } cases[] = {
        {"SMT", "SMTS", true},   {"SMTS", "SMT", true},   {"SMT", "XMT", false}, {"PT", "PTS", false},
        {"SMT", "SNT", true},    {"SMT", "SMT", true},    {"AKNT", "AKT", true}, {"AKNT", "ANT", true},
        {"ABCD", "ABDC", false}, {"SMT", "SMTKS", false}, {"", "", false},       {"AKNT", "AKNTS", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dict::_close_codes(c.a, c.b), c.close) << c.a << " / " << c.b;
    }
}

TEST(DictionaryHelpers, SoundsAlike)
{
    // The fuzzy flag admits close codes on top of equal ones, as the two smit rows show. It does
    // not loosen numbers: 316 must not pass for 315, or a reference to one standard would turn
    // into another.
    struct Case
    {
        const char* a;
        const char* b;
        bool fuzzy;
        bool alike;
    } cases[] = {
        {"batia", "Bhatia", false, true},                               // shared code
        {"smith", "schmidt", false, true}, {"315", "315", false, true}, // digits: only equal forms
        {"316", "315", true, false},       {"-", "-", true, false},     // empty normal forms never match
        {"smit", "smiths", true, true}, // close codes SMT / SM0S? no: SMT / SMTS
        {"smit", "smiths", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dict::_phonetic_match(c.a, c.b, c.fuzzy), c.alike)
            << c.a << " / " << c.b << " fuzzy " << c.fuzzy;
    }
}

// ---------------------------------------------------------------- the index

TEST_F(Dictionary, IndexHoldsUsableEntriesInOrderWithFuzzyFlags)
{
    with_entries({"Ann", "hmrc", "Alpha Beta Gamma Delta Epsilon", "Bhatia & Co"});
    const auto index = dict::_entry_index();
    std::vector<std::string> terms;
    for (const dict::IndexRecord& r : *index) {
        terms.push_back(r.term);
        // Only entries added by the user are fuzzy; pack terms need equal sound codes.
        EXPECT_EQ(r.fuzzy, r.term == "hmrc" || r.term == "Bhatia & Co") << r.term;
    }
    // Too short (Ann, FRC) and too many tokens are left out.
    EXPECT_EQ(std::count(terms.begin(), terms.end(), "Ann"), 0);
    EXPECT_EQ(std::count(terms.begin(), terms.end(), "FRC"), 0);
    EXPECT_EQ(std::count(terms.begin(), terms.end(), "Alpha Beta Gamma Delta Epsilon"), 0);
    EXPECT_EQ(std::count(terms.begin(), terms.end(), "HMRC"), 0);
    EXPECT_EQ(terms.size(), 31u); // pack without FRC and HMRC (29), plus Bhatia & Co and hmrc
    // The iterator difference is the entry's position. Its norm is the tokens' normal forms joined
    // without spaces, the ampersand giving "and".
    const auto bhatia = std::find(terms.begin(), terms.end(), "Bhatia & Co") - terms.begin();
    EXPECT_EQ((*index)[bhatia].norm, "bhatiaandco");
    EXPECT_EQ((*index)[bhatia].tokens, (std::vector<std::string>{"Bhatia", "&", "Co"}));
    // The known names keep everything.
    const auto all = dict::all_entries();
    EXPECT_NE(std::find(all.begin(), all.end(), "Alpha Beta Gamma Delta Epsilon"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "Ann"), all.end());

    // add and remove drop the index; decline does not.
    dict::decline("someone");
    // These checks compare the returned handles, not the records: the same handle means that no
    // rebuild took place. The old snapshots are still held here, so a rebuilt index cannot turn up
    // at the address of an earlier one.
    EXPECT_EQ(dict::_entry_index(), index);
    dict::add("Sharma");
    const auto rebuilt = dict::_entry_index();
    EXPECT_NE(rebuilt, index);
    dict::remove("Sharma");
    EXPECT_NE(dict::_entry_index(), rebuilt);
    EXPECT_EQ(index->size(), 31u) << "an old snapshot is never changed";
}

// ---------------------------------------------------------------- correction

TEST_F(Dictionary, CorrectionWithThePackOnly)
{
    // A match is replaced by the entry's exact spelling, even where that lowers a capital at the
    // start of a sentence, as with "Materiality". "cutoff" is a single token with the same normal
    // form as "cut-off" and is corrected; "cut off" is two common words and is left alone.
    struct Case
    {
        const char* text;
        const char* corrected;
    } cases[] = {
        {"send it to hmrc", "send it to HMRC"},
        {"isa 315", "ISA 315"},
        {"ixbrl", "iXBRL"},
        {"frc", "frc"}, // too short to take part
        {"Materiality is high", "materiality is high"},
        {"companies house", "Companies House"},
        {"company house", "company house"}, // both common words
        {"Going Concern", "going concern"},
        {"prepayment", "prepayments"},
        {"walkthru", "walkthrough"},
        {"ISA 316", "ISA 316"},
        {"trial balance", "trial balance"},
        {"hmrc and hmrc, again: hmrc.", "HMRC and HMRC, again: HMRC."},
        {"the cutoff testing went well", "the cut-off testing went well"},
        {"the cut off testing went well", "the cut off testing went well"}, // common words only
        {"", ""},
        {"?! .,;", "?! .,;"},
        {"\xff hmrc \xfe", "\xff HMRC \xfe"}, // bytes outside the span stay as they were
        {"Bhatia\xe2\x80\x99s hmrc", "Bhatia\xe2\x80\x99s HMRC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dict::correct(c.text), c.corrected) << c.text;
    }
}

TEST_F(Dictionary, CorrectionWithUserEntries)
{
    // A replacement runs from the first byte of the first token to the last byte of the last. In
    // "batia, and co." the comma lies inside that stretch and disappears, while the final stop
    // lies outside and stays.
    struct Case
    {
        std::vector<const char*> entries;
        const char* text;
        const char* corrected;
    } cases[] = {
        {{"Bhatia & Co"}, "we met batia and co today", "we met Bhatia & Co today"},
        {{"Bhatia & Co"}, "we met batia, and co.", "we met Bhatia & Co."},
        {{"Sharma"}, "shar ma", "Sharma"},        // two tokens merged into one name
        {{"Sharma"}, "Sharma and", "Sharma and"}, // already right
        {{"Sharma"}, "sharma and", "Sharma and"},
        {{"Grand"}, "a grand total", "a grand total"}, // a common word
        {{"Ann"}, "ann and anne", "ann and anne"},     // too short
        {{"Alpha Beta Gamma Delta Epsilon"},
         "alpha beta gamma delta epsilon",
         "alpha beta gamma delta epsilon"},
        // The exact stretch stays and its tokens serve a later, shorter entry.
        {{"Trial"}, "trial balance", "Trial balance"},
        // Longer entries claim their tokens first.
        {{"Bhatia", "Bhatia & Co"}, "batia and co", "Bhatia & Co"},
        // Fuzzy user entries also match by close codes: SMT against SMTS.
        {{"Smits"}, "smit said", "Smits said"},
        // One entry may replace several windows, of either width.
        {{"Sharma"}, "shar ma and sharma", "Sharma and Sharma"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both steps are needed: after a reset alone, the store would read the previous case's
        // entries back from the file.
        dict::_reset();
        fs::remove(file());
        for (const char* e : c.entries) {
            ASSERT_TRUE(dict::add(e));
        }
        EXPECT_EQ(dict::correct(c.text), c.corrected);
    }
}

TEST_F(Dictionary, WindowAndSplitTests)
{
    with_entries({"Bhatia & Co", "Sharma"});
    const auto index = dict::_entry_index();
    // The result of find_if is dereferenced unchecked, so the term asked for must be in the index;
    // one that is too short or too long would not be. The reference stays valid while index is
    // held.
    auto record = [&](const char* term) -> const dict::IndexRecord& {
        return *std::find_if(index->begin(), index->end(), [&](const auto& r) { return r.term == term; });
    };
    EXPECT_TRUE(dict::_window_matches({"batia", "and", "co"}, record("Bhatia & Co")));
    EXPECT_FALSE(dict::_window_matches({"the", "and", "co"}, record("Bhatia & Co")));
    EXPECT_FALSE(dict::_window_matches({"batia", "and"}, record("Bhatia & Co"))); // wrong width
    EXPECT_TRUE(dict::_split_matches("shar", "ma", record("Sharma")));
    // One half is already the whole name, so accepting the pair would swallow the "and" beside it.
    EXPECT_FALSE(dict::_split_matches("sharma", "and", record("Sharma")));
    EXPECT_FALSE(dict::_split_matches("the", "and", record("Sharma")));
}

// ---------------------------------------------------------------- learning loop

TEST_F(Dictionary, PlausibleNewTerms)
{
    // These two set-up steps feed the refusals: "Patel" is known and "Devesh" declined, so neither
    // is offered again however close the typed word was. It is the edited word that is looked up,
    // ignoring case.
    with_entries({"Bhatia & Co", "Patel"});
    dict::decline("Devesh");
    struct Case
    {
        const char* original;
        const char* edited;
        bool plausible;
    } cases[] = {
        {"batia", "Bhatia", true},          // capitalised
        {"batia", "bhatia", true},          // sounds alike / ratio 10/11
        {"recievable", "receivable", true}, // ratio 0.9
        {"Smith", "smith", false},          // equal ignoring case
        {"there", "their", false},          // a common word
        {"ab", "Abe", false},               // under four characters
        {"patle", "PATEL", false},          // already a user entry
        {"devish", "Devesh", false},        // declined before
        {"", "Bhatia", false},
        {"batia", "   ", false},
        {"report", "xylophone", false},  // neither sounds nor looks alike
        {"  batia ", " Bhatia  ", true}, // trimmed
        {"hmrc", "hmrcs", true},         // the pack is not consulted
    };
    for (const Case& c : cases) {
        // The ratio is twice the matching characters over the combined length. For "batia" and
        // "Bhatia" that is 2 * 5 / 11, about 0.91, and for "hmrc" and "hmrcs" 2 * 4 / 9, about
        // 0.89.
        EXPECT_EQ(dict::is_plausible_new_term(c.original, c.edited), c.plausible)
            << c.original << " -> " << c.edited;
    }
}

// ---------------------------------------------------------------- threads

TEST_F(Dictionary, ConcurrentChangesAndCorrectionsKeepTheFileWhole)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 60;
    // Atomic because several threads may set it at once; the verdict is read only after all of
    // them have joined.
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failed] {
            for (int i = 0; i < kRounds; ++i) {
                // The thread number makes each term unique, so an add or a remove that returns
                // false means a change was lost and not that two threads collided.
                const std::string term = "Client" + std::to_string(t) + "x" + std::to_string(i);
                if (!dict::add(term)) {
                    failed = true;
                }
                // HMRC comes from the pack, so this correction must succeed whatever the other
                // threads are adding or removing at that moment.
                if (dict::correct("we met client" + std::to_string(t) + "x" + std::to_string(i) + " and hmrc")
                        .find("HMRC") == std::string::npos) {
                    failed = true;
                }
                if (i % 3 == 0 && !dict::remove(term)) {
                    failed = true;
                }
                // Here the threads do collide on purpose: all of them decline the same five terms,
                // and the count of 5 checked at the end shows that no duplicate slipped in.
                dict::decline("declined" + std::to_string(i % 5));
                (void)dict::is_plausible_new_term("batia", "Bhatia");
                (void)dict::all_entries();
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_FALSE(failed);
    const std::vector<std::string> entries = dict::user_entries();
    // Each thread adds 60 terms and removes those with i = 0, 3, ... 57, which is 20. That leaves
    // 40 per thread, 240 in all. The formula holds only while kRounds is a multiple of 3.
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * (kRounds - kRounds / 3)));
    // The file on disk is whole and holds exactly the store's lists.
    const auto file_json = data_file::read_object(file());
    ASSERT_TRUE(file_json);
    EXPECT_EQ((*file_json)["entries"].get<std::vector<std::string>>(), entries);
    EXPECT_EQ((*file_json)["declined"].size(), 5u);
    dict::_reset();
    EXPECT_EQ(dict::user_entries(), entries);
}

// ---------------------------------------------------------------- differential

namespace {

// Correction written the slow way, step by step from the rules, with none of
// the caches or bounds of the real one.
std::string reference_correct(const std::string& text)
{
    // The index, tokens, normal forms, sound matching and ratio are shared with the real
    // correction, so a mistake in one of those would go unseen here; they have tests of their own.
    // What is compared is the choice of windows, the claiming, the thresholds and the replacing.
    const auto index = dict::_entry_index();
    const std::vector<dict::Token> tokens = dict::_tokens(text);
    // One flag per token. A replaced token is closed to all later windows and entries, and since
    // the index lists longer entries first, "Bhatia & Co" wins over "Bhatia".
    std::vector<bool> claimed(tokens.size(), false);
    struct Rep
    {
        std::size_t b0, b1;
        std::string term;
    };
    std::vector<Rep> reps;
    auto norm_of = [&](std::size_t p, std::size_t w) {
        std::string n;
        for (std::size_t k = p; k < p + w; ++k) {
            n += dict::_norm(tokens[k].text);
        }
        return n;
    };
    for (const dict::IndexRecord& r : *index) {
        const std::size_t n = r.tokens.size();
        // A one-word entry also tries pairs of tokens, which lets "shar ma" become "Sharma". The
        // entry's own width covers the whole text first, so single words are claimed before pairs.
        std::vector<std::size_t> widths{n};
        if (n == 1) {
            widths.push_back(2);
        }
        for (std::size_t w : widths) {
            // Written as a sum because the sizes are unsigned: tokens.size() - w would wrap to a
            // huge number when the text has fewer tokens than the window.
            for (std::size_t p = 0; p + w <= tokens.size(); ++p) {
                bool any = false;
                for (std::size_t k = p; k < p + w; ++k) {
                    any = any || claimed[k];
                }
                if (any) {
                    continue;
                }
                const std::size_t b0 = tokens[p].byte_start;
                const std::size_t b1 = tokens[p + w - 1].byte_end;
                // Text that is already right is skipped without claiming it. That keeps its tokens
                // free for a shorter entry: with "Trial" added, "trial balance" still becomes
                // "Trial balance".
                if (text.substr(b0, b1 - b0) == r.term) {
                    continue;
                }
                bool accept = false;
                const std::string wn = norm_of(p, w);
                if (w == n) {
                    bool all_common = true;
                    bool all_sound = true;
                    for (std::size_t k = 0; k < w; ++k) {
                        all_common = all_common && dict::_is_common_word(dict::_norm(tokens[p + k].text));
                        all_sound =
                            all_sound && dict::_phonetic_match(tokens[p + k].text, r.tokens[k], r.fuzzy);
                    }
                    // Refused before any comparison: windows made only of signs such as "-", and
                    // windows in which each word is common, even if they equal the entry.
                    if (wn.empty() || all_common) {
                        accept = false;
                    } else if (wn == r.norm) {
                        accept = true;
                    } else {
                        // When each word sounds like its counterpart a ratio of 0.6 is enough;
                        // otherwise spelling alone must reach 0.84. "ISA 316" falls just short of
                        // "ISA 315": five of six characters agree, 10 / 12 or about 0.83, and 316
                        // does not sound like 315.
                        const double ratio = dict::_ratio(wn, r.norm);
                        accept = all_sound ? ratio >= 0.6 : ratio >= 0.84;
                    }
                } else {
                    const std::string a = dict::_norm(tokens[p].text);
                    const std::string b = dict::_norm(tokens[p + 1].text);
                    // If either half already is the name, the other is an innocent neighbour that
                    // a replacement would delete.
                    if (a == r.norm || b == r.norm ||
                        (dict::_is_common_word(a) && dict::_is_common_word(b))) {
                        accept = false;
                    } else {
                        // The two halves are judged as one joined word, with sound compared on the
                        // joined form. Spelling alone needs 0.88 here, more than for a window of
                        // the entry's own width.
                        const double ratio = dict::_ratio(wn, r.norm);
                        accept = wn == r.norm ||
                                 (dict::_phonetic_match(wn, r.norm, r.fuzzy) && ratio >= 0.6) ||
                                 ratio >= 0.88;
                    }
                }
                if (accept) {
                    reps.push_back({b0, b1, r.term});
                    for (std::size_t k = p; k < p + w; ++k) {
                        claimed[k] = true;
                    }
                }
            }
        }
    }
    // Replacing from the back keeps the byte offsets of the earlier stretches valid when a term
    // differs in length from what it replaces. Claiming has already ensured that no two stretches
    // overlap.
    std::sort(reps.begin(), reps.end(), [](const Rep& l, const Rep& r) { return l.b0 > r.b0; });
    std::string out = text;
    for (const Rep& rep : reps) {
        out.replace(rep.b0, rep.b1 - rep.b0, rep.term);
    }
    return out;
}

} // namespace

TEST_F(Dictionary, CorrectionAgreesWithTheRulesWrittenOutPlainly)
{
    // The list mixes one-word, two-word and three-token names, an apostrophe and a non-ASCII
    // letter. "Müller GmbH" normalises to "mllergmbh", so the pieces "muller" and "gmbh" reach it
    // by ratio: 2 * 9 / 19, about 0.95.
    const char* entries[] = {"Bhatia & Co", "Sharma",     "Devesh Patel",   "Okonkwo Ltd",
                             "Smits",       "Mazars",     "Kreston Reeves", "Chukwuemeka",
                             "Haysmac",     "O'Sullivan", "Müller GmbH"};
    for (const char* e : entries) {
        ASSERT_TRUE(dict::add(e));
    }
    // Pieces that are near some entry, split, misspelt, or common words.
    const char* pieces[] = {
        "batia",   "and",     "co",         "shar",        "ma",      "sharmah", "devesh", "patell",
        "okonkwo", "limited", "smit",       "mazzars",     "creston", "reeves",  "chukwu", "emeka",
        "hays",    "mac",     "o'sullivan", "sullivan",    "muller",  "gmbh",    "hmrc",   "isa",
        "315",     "316",     "prepayment", "walkthru",    "going",   "concern", "the",    "trial",
        "balance", "vat",     "returns",    "p11d",        "paye",    "ir",      "35",     "companies",
        "house",   "aged",    "debtor",     "&",           "-",       ",",       ".",      "cut-off",
        "testing", "accrual", "vouchin",    "materiality", "frs",     "102",     "net",    "realisable",
        "value"};
    // The seed is fixed and the raw generator is used with a remainder, not a library
    // distribution, so each run and platform produces the same texts and a failure can be
    // repeated.
    std::mt19937 rng(7);
    int changed = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 14);
        for (int k = 0; k < n; ++k) {
            // About one joint in five has no space, so pieces also run together: "shar" and "ma"
            // may arrive as one token.
            text += (k == 0 || rng() % 5 == 0) ? "" : " ";
            text += pieces[rng() % std::size(pieces)];
        }
        const std::string corrected = dict::correct(text);
        // ASSERT stops at the first disagreement and prints the text that caused it, which is
        // enough to replay the case alone.
        ASSERT_EQ(corrected, reference_correct(text)) << text;
        changed += corrected != text ? 1 : 0;
    }
    std::cout << "[dictionary] " << changed << " of 3000 random texts corrected\n";
    EXPECT_GT(changed, 1000); // the cases exercise the matching, not only rejections
}
