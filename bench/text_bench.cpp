// Cost of the text transforms that run on every dictation: dictionary
// correction of a 100-word transcript against the jargon pack plus 1,000 user
// entries, and the voice-trigger and writing-command checks.

#include "text/commands.h"
#include "text/dictionary.h"
#include "text/metaphone.h"
#include "text/similarity.h"
#include "text/triggers.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <unistd.h>

namespace {

namespace dict = tolvan::dictionary;

// A 100-word audit dictation with a few misheard names and terms in it.
const char* const kTranscript =
    "Okay so today we visited batia and co to test the prepayment balance and the aged debtors listing. "
    "We agreed the trial balance to the ledger and checked the vat return for the quarter, then sent two "
    "queries to hmrc about the paye figures. The walkthru of the purchases cycle found one control "
    "deficiency, the approval of invoices by shar ma was not evidenced. Materiality was set at fifty "
    "thousand pounds. Going concern looks fine for now, but the management letter should mention the "
    "late accruals and the cut off testing on sales. Next week we will review the isa 315 risk "
    "assessment with Devesh.";

// 1,000 made-up client names, firms and people, one to three words.
std::vector<std::string> synthetic_entries()
{
    static const char* const syllables[] = {"ka",   "lo",  "mi",  "ran",  "dev",  "esh", "ok",  "on",
                                            "kwo",  "sha", "ba",  "tia",  "zen",  "tor", "vil", "mar",
                                            "quin", "bel", "ash", "ford", "wick", "ham", "ley", "ton",
                                            "gup",  "ta",  "nor", "el",   "ri",   "vas"};
    static const char* const suffixes[] = {"Ltd", "& Co", "Holdings", "LLP", "Group", "Partners", "Trust"};
    // A fixed seed, with plain remainders instead of library distributions, yields the same
    // entries on each run.
    std::mt19937 rng(42);
    auto word = [&] {
        std::string w;
        // Two or three syllables.
        const int n = 2 + static_cast<int>(rng() % 2);
        for (int i = 0; i < n; ++i) {
            w += syllables[rng() % std::size(syllables)];
        }
        // Works because the syllables are all lower-case ASCII letters: k becomes K.
        w[0] = static_cast<char>(w[0] - 'a' + 'A');
        return w;
    };
    std::set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < 1000) {
        std::string e = word();
        // Shapes 0 to 5 stay a single word, 6 to 8 add a suffix, and 9 adds a second word and a
        // suffix. So about 60% look like "Kalo", 30% like "Kalo Ltd" and 10% like "Kalo Miran
        // Ltd".
        const unsigned shape = rng() % 10;
        if (shape >= 6) {
            e += " " + (shape >= 9 ? word() : std::string(suffixes[rng() % std::size(suffixes)]));
        }
        if (shape == 9) {
            e += " " + std::string(suffixes[rng() % std::size(suffixes)]);
        }
        // Duplicates are found by the lower-cased form, so no two entries differ only in case. A
        // repeat is dropped and the loop draws again until there are 1,000, the number
        // prepare_dictionary() checks for.
        std::string key = e;
        for (char& c : key) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (seen.insert(key).second) {
            out.push_back(e);
        }
    }
    return out;
}

// Removes the benchmark's data folder when the process ends.
struct FolderRemover
{
    // Empty until the folder exists; prepare_dictionary() also uses this as its "already done"
    // mark.
    std::string dir;
    ~FolderRemover()
    {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// A data folder with the 1,000 entries, made once per process.
void prepare_dictionary()
{
    // A function-local static, so its destructor removes the folder at normal process exit, after
    // the last benchmark has used it.
    static FolderRemover folder;
    if (!folder.dir.empty()) {
        return;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "tolvan-text-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        // Without the folder there is nothing to measure against, so the process stops instead of
        // reporting figures.
        std::abort();
    }
    // Stored only after mkdtemp has filled in the real name, so the template text is never taken
    // for a folder to delete.
    folder.dir = dir;
    // Has to be set before the dictionary is read, as the file below is written under this folder.
    setenv("LOCALAPPDATA", dir.c_str(), 1);
    std::filesystem::create_directories(std::filesystem::path(dir) / "Tolvan");
    nlohmann::ordered_json file = {{"entries", synthetic_entries()},
                                   {"declined", nlohmann::ordered_json::array()}};
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // dictionary reads it.
    std::ofstream(std::filesystem::path(dir) / "Tolvan" / "dictionary.json") << file.dump(2);
    dict::_reset();
    // Confirms that all the entries came back through the dictionary's own loading. With fewer,
    // the timings would describe a smaller dictionary.
    if (dict::user_entries().size() != 1000) {
        std::abort();
    }
}

void BM_Correct(benchmark::State& state)
{
    prepare_dictionary();
    // Keeps the index build out of the loop; BM_BuildIndex times that part by itself.
    const std::string once = dict::correct(kTranscript); // builds the index
    for (auto _ : state) {
        benchmark::DoNotOptimize(dict::correct(kTranscript));
    }
    // Shows 1 when the correction altered the transcript, so a run in which nothing matched can be
    // told from one that did the replacing work.
    state.counters["changed"] = once != kTranscript ? 1 : 0;
}
BENCHMARK(BM_Correct)->Unit(benchmark::kMillisecond);

void BM_BuildIndex(benchmark::State& state)
{
    prepare_dictionary();
    for (auto _ : state) {
        benchmark::DoNotOptimize(dict::_build_index());
    }
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

// Short commands, near misses and ordinary speech, plus the long transcript, so both detectors are
// timed on varied input.
const char* const kDictations[] = {
    "Accounting on. Stock count at the main warehouse",
    "a counting on, we tested three items",
    "We said accounting on",
    "Write me an email saying the audit starts on Monday",
    "Summarize the meeting notes",
    kTranscript,
};

void BM_TriggersDetect(benchmark::State& state)
{
    for (auto _ : state) {
        for (const char* text : kDictations) {
            benchmark::DoNotOptimize(tolvan::triggers::detect(text));
        }
    }
    // One iteration covers the whole list of six texts, so items are counted per text: 100
    // iterations are 600 items.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(kDictations)));
}
BENCHMARK(BM_TriggersDetect)->Unit(benchmark::kMicrosecond);

void BM_CommandsDetect(benchmark::State& state)
{
    for (auto _ : state) {
        for (const char* text : kDictations) {
            benchmark::DoNotOptimize(tolvan::commands::detect(text));
        }
    }
    // Counted per text, as in BM_TriggersDetect, so the two rates can be compared.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(kDictations)));
}
BENCHMARK(BM_CommandsDetect)->Unit(benchmark::kMicrosecond);

void BM_Ratio(benchmark::State& state)
{
    for (auto _ : state) {
        // The two strings differ by a single inserted h, 10 letters against 11.
        benchmark::DoNotOptimize(
            tolvan::similarity::ratio(std::string_view("batiaandco"), std::string_view("bhatiaandco")));
    }
}
BENCHMARK(BM_Ratio);

void BM_DoubleMetaphone(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(tolvan::metaphone::double_metaphone("circularisation"));
    }
}
BENCHMARK(BM_DoubleMetaphone);

} // namespace

BENCHMARK_MAIN();
