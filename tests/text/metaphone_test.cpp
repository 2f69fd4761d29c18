// Double Metaphone: the codes the text rules depend on, then a comparison with
// the double-metaphone npm package over Debian's word list and a list of names.

#include "support/run_process.h"
#include "support/temp_folder.h"
#include "text/metaphone.h"
#include "text/unicode.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>

using namespace tolvan;
using metaphone::Codes;
using metaphone::double_metaphone;

TEST(DoubleMetaphone, CodesOfKnownWords)
{
    struct Case
    {
        const char* word;
        Codes expected;
    } cases[] = {
        {"accounting", {"AKNTNK", ""}}, // full length, not cut to four
        {"ACCOUNTING", {"AKNTNK", ""}},
        {"smith", {"SM0", "XMT"}},
        {"schmidt", {"XMT", "SMT"}},
        {"bhatia", {"PX", ""}},
        {"batia", {"PX", ""}},
        {"sharma", {"XRM", ""}},
        {"hmrc", {"MRK", ""}}, // H before a consonant is silent,
        {"michael", {"MKL", "MXL"}},
        {"thomas", {"TMS", ""}},
        {"xavier", {"SF", "SFR"}},
        {"jose", {"HS", ""}},
        {"caesar", {"SSR", ""}},
        {"edge", {"AJ", ""}},
        {"filipowicz", {"FLPTS", "FLPFX"}},
        {"", {"", ""}},
        {"315", {"", ""}}, // digits give no code
        {"p11d", {"PT", ""}},
        {"\xc3\x87"
         "elik",
         {"SLK", ""}},                 // Ç
        {"mu\xc3\xb1oz", {"MNS", ""}}, // ñ
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(double_metaphone(c.word), c.expected);
    }
}

namespace {

std::vector<std::string> read_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Lower-case ASCII letters and digits only: the form in which the dictionary
// asks for codes.
std::string normal_form(const std::string& word)
{
    std::string out;
    for (char c : unicode::lower(word)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += c;
        }
    }
    return out;
}

// Places where the npm package departs from the published algorithm; ours
// follows the publication there. Each pattern names the letters involved.
struct KnownDeparture
{
    const char* what;
    std::regex pattern;
};

const KnownDeparture kDepartures[] = {
    // "-CIA-" gives S with the alternative X; the package keeps only S.
    {"cia: S/X", std::regex("cia", std::regex::icase)},
    // The Germanic "-ACH-" rule needs a letter before the A; the package also
    // applies it to a word that starts with "ach".
    {"initial ach", std::regex("^ach", std::regex::icase)},
    // "-OGY" is excluded from the "-gy-" K/J rule and falls to the soft-G rule
    // (J/K); the package gives K/J.
    {"ogy", std::regex("ogy", std::regex::icase)},
    // A final "-IER" drops the R from the primary unless "ME"/"MA" stands four
    // letters back; the package tests the two letters separately.
    {"final ier", std::regex("ier$", std::regex::icase)},
    // "MCC..." skips the second C after the K; the package dropped that skip.
    {"mcc", std::regex("^mcc", std::regex::icase)},
};

} // namespace

TEST(DoubleMetaphone, AgreesWithTheIndependentImplementation)
{
    std::set<std::string> unique;
    for (const std::string& w : read_lines(WORDS_FILE)) {
        if (std::string n = normal_form(w); !n.empty()) {
            unique.insert(n);
        }
    }
    std::vector<std::string> words(unique.begin(), unique.end());
    for (const std::string& name : read_lines(NAMES_FILE)) {
        words.push_back(name); // as written: capitals, blanks, apostrophes, Ç, Ñ
        words.push_back(normal_form(name));
    }
    ASSERT_GT(words.size(), 50000u);

    test::TempFolder temp;
    const auto input = temp.path() / "words.txt";
    std::string text;
    for (const std::string& w : words) {
        text += w + "\n";
    }
    test::write_bytes(input, text);
    const test::ProcessResult run = test::run_process(NODE_PROGRAM, {DM_ORACLE, DM_PACKAGE, input.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);

    std::map<std::string, int> departures;
    int unexplained = 0;
    for (const std::string& w : words) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "oracle output ended early at " << w;
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const Codes theirs{line.substr(0, tab), line.substr(tab + 1)};
        const Codes ours = double_metaphone(w);
        if (ours == theirs) {
            continue;
        }
        const KnownDeparture* known = nullptr;
        for (const KnownDeparture& d : kDepartures) {
            if (std::regex_search(w, d.pattern)) {
                known = &d;
                break;
            }
        }
        if (known != nullptr) {
            ++departures[known->what];
        } else if (++unexplained <= 20) {
            ADD_FAILURE() << w << ": ours " << ours.primary << "/" << ours.secondary << ", package "
                          << theirs.primary << "/" << theirs.secondary;
        }
    }
    EXPECT_EQ(unexplained, 0);
    for (const auto& [what, count] : departures) {
        std::cout << "[metaphone] known departure '" << what << "': " << count << " words\n";
    }
}
