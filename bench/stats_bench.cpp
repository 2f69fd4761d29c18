// Cost of counting one dictation: a whole read-modify-write of "stats.json",
// with a year of day records in it.

#include "engine/stats.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

void BM_RecordDictation(benchmark::State& state)
{
    // mkdtemp overwrites the six X characters in place, so it needs this writable string.
    std::string dir = (std::filesystem::temp_directory_path() / "tolvan-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    // Set before the first record call, so the counts go to the temporary folder.
    setenv("LOCALAPPDATA", dir.c_str(), 1);
    for (int d = 0; d < 365; ++d) {
        // Gives 365 different keys of equal length, 2025-1000 to 2025-1364.
        tolvan::stats::record_dictation("warm up the file", 1.0, "2025-" + std::to_string(1000 + d));
    }
    for (auto _ : state) {
        // The day stays the same, so the loop adds no further day records.
        benchmark::DoNotOptimize(tolvan::stats::record_dictation("a short dictation of six words", 2.0, "2026-12-20"));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordDictation)->Unit(benchmark::kMicrosecond);

void BM_CountWords(benchmark::State& state)
{
    std::string text;
    for (int i = 0; i < 100; ++i) {
        // The literal is split because a hex escape takes as many hex digits as follow: the c, a
        // and f of the next word would join \xa0.
        text += "word\xc2\xa0" "caf\xc3\xa9 ";
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(tolvan::stats::count_words(text));
    }
}
BENCHMARK(BM_CountWords);

} // namespace

BENCHMARK_MAIN();
