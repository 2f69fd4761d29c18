// Language-model speed: one clean-up request through TextCleaner against
// llama.cpp's own llama-bench on the same GGUF, prompt length and reply length
// (ratio in one run), and grammar-constrained generation with both ways of
// applying the grammar.
//
// The model is a random-weight qwen2 with Qwen2.5-0.5B-Instruct's dimensions,
// quantised to Q4_K_M like the real clean-up model (~400 MB). It is generated
// on the first run into the build folder (about 20 s) and reused after.
//
//   build/bench/llm_bench

#include "models/cleaner.h"
#include "models/llm.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tolvan::models;

const std::string kDictation = "um so the audit uh starts monday and we need the bank statements from march "
                               "and the payroll reports by friday you know before the partner review";

const std::string kSchema = R"({"type":"object","properties":{"area":{"type":"string"},)"
                            R"("work_performed":{"type":"string"},"findings":{"type":"string"},)"
                            R"("risk":{"type":"string"},"recommendation":{"type":"string"}},)"
                            R"("required":["area","work_performed","findings","risk","recommendation"]})";

std::string run_capture(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    if (pclose(pipe) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    return out;
}

// The random Qwen2.5-0.5B-sized Q4_K_M model, made once.
const fs::path& bench_model()
{
    static const fs::path path = [] {
        const fs::path q4 = fs::path(BENCH_MODEL_DIR) / "qwen2.5-0.5b-random-q4_k_m.gguf";
        if (fs::exists(q4)) {
            return q4;
        }
        fs::create_directories(q4.parent_path());
        const fs::path f16 = fs::path(BENCH_MODEL_DIR) / "qwen2.5-0.5b-random-f16.gguf";
        std::cerr << "llm_bench: generating " << q4 << " (once)\n";
        run_capture(std::string("'") + MAKE_TINY_GGUF + "' --design random --dims qwen2.5-0.5b --vocab '" +
                    QWEN2_VOCAB + "' --template '" + QWEN25_TEMPLATE + "' --out '" + f16.string() + "'");
        run_capture(std::string("'") + LLAMA_QUANTIZE + "' '" + f16.string() + "' '" + q4.string() +
                    ".part' Q4_K_M 4 > /dev/null 2>&1");
        fs::rename(q4.string() + ".part", q4);
        fs::remove(f16);
        return q4;
    }();
    return path;
}

// A private hub cache holding the model under the clean-up model's name, so
// TextCleaner finds it offline.
struct CleanupCache
{
    fs::path root = fs::temp_directory_path() / ("tolvan-llm-bench-" + std::to_string(::getpid()));
    CleanupCache()
    {
        const std::string commit(40, 'b');
        const fs::path repo = root / "models--Qwen--Qwen2.5-0.5B-Instruct-GGUF";
        fs::create_directories(repo / "snapshots" / commit);
        fs::create_directories(repo / "refs");
        std::ofstream(repo / "refs" / "main") << commit;
        fs::create_symlink(bench_model(), repo / "snapshots" / commit / std::string(cleaner::FILENAME));
        setenv("HF_HUB_CACHE", root.string().c_str(), 1);
        setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
    }
    ~CleanupCache() { fs::remove_all(root); }
};

void BM_CleanupRequestVsLlamaBench(benchmark::State& state)
{
    CleanupCache cache;
    cleaner::TextCleaner cleaner([](const std::string&) {});
    cleaner.load();
    // The same request through the layer below, for the token counts.
    llm::Model::Ptr probe = llm::Model::open(bench_model(), {2048, 0});
    llm::GenerateOptions options;
    options.max_tokens = 400;
    const llm::Reply reply =
        probe->generate({{"system", cleaner::_SYSTEM_PROMPT}, {"user", kDictation}}, options);
    const int threads = probe->threads();
    probe.reset();
    cleaner.clean(kDictation); // warm-up, as llama-bench does

    // Each iteration times one request of ours and then one llama-bench run
    // of the same shape, so load from other work on the machine falls on both.
    const std::string bench_command = std::string("'") + LLAMA_BENCH + "' -m '" + bench_model().string() +
                                      "' -p 0 -n 0 -pg " + std::to_string(reply.prompt_tokens) + "," +
                                      std::to_string(reply.generated_tokens) + " -t " +
                                      std::to_string(threads) + " -r 1 -o json 2>/dev/null";
    std::vector<double> ours_runs, theirs_runs;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(cleaner.clean(kDictation));
        ours_runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        state.PauseTiming();
        for (const auto& r : nlohmann::json::parse(run_capture(bench_command))) {
            if (r.value("n_prompt", 0) == reply.prompt_tokens &&
                r.value("n_gen", 0) == reply.generated_tokens) {
                theirs_runs.push_back(r.at("avg_ns").get<double>() / 1e9);
            }
        }
        state.ResumeTiming();
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) {
            return 0.0;
        }
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double ours = median(ours_runs);
    const double theirs = median(theirs_runs);
    state.counters["prompt_tokens"] = reply.prompt_tokens;
    state.counters["reply_tokens"] = reply.generated_tokens;
    state.counters["threads"] = threads;
    state.counters["ours_s"] = ours;
    state.counters["llama_bench_s"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_CleanupRequestVsLlamaBench)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Tokens per second under the audit JSON grammar. Arg 0: sample first, check
// only the chosen token (full grammar pass on rejection); 1: grammar over the
// whole vocabulary before sampling.
void BM_GrammarTokensPerSecond(benchmark::State& state)
{
    llm::Model::Ptr model = llm::Model::open(bench_model(), {2048, 4});
    llm::GenerateOptions options;
    options.grammar = llm::schema_to_grammar(kSchema);
    options.grammar_first = state.range(0) == 1;
    options.max_tokens = 96;
    const std::vector<llm::Message> chat = {{"user", kDictation}};
    std::int64_t tokens = 0;
    for (auto _ : state) {
        llm::Reply r = model->generate(chat, options);
        tokens += r.generated_tokens;
    }
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GrammarTokensPerSecond)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same generation without a grammar, as the baseline.
void BM_FreeTokensPerSecond(benchmark::State& state)
{
    llm::Model::Ptr model = llm::Model::open(bench_model(), {2048, 4});
    llm::GenerateOptions options;
    options.max_tokens = 96;
    const std::vector<llm::Message> chat = {{"user", kDictation}};
    std::int64_t tokens = 0;
    for (auto _ : state) {
        tokens += model->generate(chat, options).generated_tokens;
    }
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FreeTokensPerSecond)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
