// The similarity ratio against Python's difflib: fixed cases from the places
// the program relies on, then a differential run over random inputs.

#include "support/run_process.h"
#include "support/temp_folder.h"
#include "text/similarity.h"
#include "text/unicode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

using namespace tolvan;
using similarity::Block;

// Checks the similarity ratio and the matching blocks, first on small cases with known results and
// then against difflib on random texts and word lists. The random test builds its cases first,
// hands them to Python in one JSON file and compares the answers by index, so both sides must keep
// the same order: texts, then lists. The blocks are compared along with the ratio, which shows
// where a differing ratio comes from.
TEST(Similarity, RatiosTheTextRulesDependOn)
{
    struct Case
    {
        const char* a;
        const char* b;
        // Twice the number of matched items over the total length of both. For "acount" and
        // "accounting" the block "count" gives 5 and the "a" before it 1, so the ratio is 2 * 6 /
        // (6 + 10) = 0.75. Two empty texts count as equal, 1.0.
        double expected;
    } cases[] = {
        {"", "", 1.0},
        {"abc", "", 0.0},
        {"batiaandco", "bhatiaandco", 20.0 / 21},
        {"walkthru", "walkthrough", 16.0 / 19},
        {"prepayment", "prepayments", 20.0 / 21},
        {"isa316", "isa315", 10.0 / 12},
        {"acounting", "accounting", 18.0 / 19},
        {"theaccounting", "accounting", 20.0 / 23},
        {"acount", "accounting", 0.75},
        {"and", "an", 0.8},
        {"summarize", "summarise", 16.0 / 18},
        {"test", "text", 0.75},
        {"right", "write", 0.6},
        {"recievable", "receivable", 0.9},
        {"M\xc3\xbcller", "Muller", 10.0 / 12}, // one code point, not two bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        // The casts select the UTF-8 overload. It must decode before counting: "Müller" is 6
        // items, of which 5 match, hence 10/12.
        EXPECT_DOUBLE_EQ(similarity::ratio(std::string_view(c.a), std::string_view(c.b)), c.expected);
    }
}

TEST(Similarity, MatchingBlocksFollowTheLongestBlockFirst)
{
    // difflib's own documented examples.
    EXPECT_EQ(similarity::matching_blocks(U"abxcd", U"abcd"),
              (std::vector<Block>{{0, 0, 2}, {3, 2, 2}, {5, 4, 0}}));
    // The longest run wins over an earlier one: all five characters match from offset 4 of the
    // second text, so the four letters at its start are not used. The closing block has size 0 and
    // holds both lengths, 5 and 9.
    EXPECT_EQ(similarity::matching_blocks(U" abcd", U"abcd abcd"),
              (std::vector<Block>{{0, 4, 5}, {5, 9, 0}}));
    // Items can be whole words, compared exactly. "batia," and "Bhatia." differ, which leaves a
    // gap at index 2 between the blocks.
    EXPECT_EQ(similarity::matching_blocks(std::vector<std::string>{"we", "met", "batia,", "today"},
                                          std::vector<std::string>{"we", "met", "Bhatia.", "today"}),
              (std::vector<Block>{{0, 0, 2}, {3, 3, 1}, {4, 4, 0}}));
}

namespace {

// A random text over a small alphabet (so that ties and repeats are common),
// sometimes with letters outside the basic plane.
std::u32string random_chars(std::mt19937& rng, std::size_t max_len)
{
    // The last alphabet is large enough that only some letters of a long text
    // become popular.
    static const std::u32string alphabets[] = {
        U"ab",
        U"abc",
        U"abcdefgh",
        U"aeiou st",
        U"a\u00e9\U0001F600b",
        U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:!?-+*/=()[]{}<>"};
    const std::u32string& alphabet = alphabets[rng() % std::size(alphabets)];
    // The length runs from 0 to max_len inclusive, so empty texts occur too. The 'a' is only a
    // filler that the loop overwrites.
    std::u32string s(rng() % (max_len + 1), U'a');
    for (char32_t& c : s) {
        c = alphabet[rng() % alphabet.size()];
    }
    return s;
}

std::vector<std::string> random_words(std::mt19937& rng, std::size_t max_len)
{
    static const char* const vocabulary[] = {"the",   "audit", "Bhatia", "bhatia",
                                             "stock", "count", ".",      "and"};
    const std::size_t n = rng() % (max_len + 1);
    // Between 2 and all 8 words of the vocabulary are in use, so a small v gives lists full of
    // repeats.
    const std::size_t v = 2 + rng() % (std::size(vocabulary) - 1);
    std::vector<std::string> words;
    for (std::size_t i = 0; i < n; ++i) {
        words.emplace_back(vocabulary[rng() % v]);
    }
    return words;
}

} // namespace

TEST(Similarity, AgreesWithDifflibOnRandomInputs)
{
    // The fixed seed lets a failing case number be reproduced by running the same build again.
    std::mt19937 rng(20261220);
    nlohmann::json cases = nlohmann::json::array();
    std::vector<std::pair<std::u32string, std::u32string>> texts;
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> lists;
    // Short inputs, then long ones where the second has 200 items or more and
    // the popular-item rule applies.
    for (int i = 0; i < 3000; ++i) {
        // This is an upper limit, not the length: the later texts are drawn from 0 to 450
        // characters, so only some of them reach 200.
        const std::size_t max_len = i < 2000 ? 30 : 450;
        texts.emplace_back(random_chars(rng, max_len), random_chars(rng, max_len));
        cases.push_back(nlohmann::json::array(
            {unicode::encode(texts.back().first), unicode::encode(texts.back().second)}));
    }
    for (int i = 0; i < 1000; ++i) {
        const std::size_t max_len = i < 700 ? 12 : 400;
        lists.emplace_back(random_words(rng, max_len), random_words(rng, max_len));
        cases.push_back(
            nlohmann::json::array({nlohmann::json(lists.back().first), nlohmann::json(lists.back().second)}));
    }
    test::TempFolder temp;
    const auto input = temp.path() / "cases.json";
    test::write_bytes(input, cases.dump());
    const test::ProcessResult run = test::run_process(TOLVAN_PYTHON, {DIFFLIB_ORACLE, input.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json expected = nlohmann::json::parse(run.out);
    // The loop below indexes cases, texts and lists by the position in the oracle's answer, so a
    // different count would pair the wrong cases or run past the end.
    ASSERT_EQ(expected.size(), texts.size() + lists.size());

    auto blocks_json = [](const std::vector<Block>& blocks) {
        nlohmann::json out = nlohmann::json::array();
        for (const Block& b : blocks) {
            out.push_back({b.a, b.b, b.size});
        }
        return out;
    };
    int failures = 0;
    // Stops after ten mismatches, since one wrong rule could otherwise print thousands of cases.
    for (std::size_t i = 0; i < expected.size() && failures < 10; ++i) {
        std::vector<Block> blocks;
        double ratio = 0;
        if (i < texts.size()) {
            blocks = similarity::matching_blocks(texts[i].first, texts[i].second);
            ratio = similarity::ratio(texts[i].first, texts[i].second);
            // The UTF-8 entry point gives the same.
            EXPECT_EQ(ratio, similarity::ratio(std::string_view(cases[i][0].get_ref<const std::string&>()),
                                               std::string_view(cases[i][1].get_ref<const std::string&>())));
        } else {
            // Lists follow the texts, so with 3000 texts case 3000 is lists[0].
            const auto& [a, b] = lists[i - texts.size()];
            blocks = similarity::matching_blocks(a, b);
            ratio = similarity::ratio(a, b);
        }
        // Ratios are compared exactly here, without the rounding tolerance of the fixed cases.
        if (blocks_json(blocks) != expected[i]["blocks"] || ratio != expected[i]["ratio"].get<double>()) {
            ++failures;
            ADD_FAILURE() << "case " << i << ": " << cases[i].dump() << "\n ours "
                          << blocks_json(blocks).dump() << " " << ratio << "\n difflib "
                          << expected[i].dump();
        }
    }
}
