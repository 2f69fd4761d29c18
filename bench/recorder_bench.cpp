// The recorder's per-block work on the audio thread: one copy into storage
// prepared beforehand, one pass for the level. Blocks of 20 ms and of 1024
// samples at 16 kHz, as audio systems commonly deliver them.

#include "engine/recorder.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <vector>

namespace {

void BM_RecorderBlock(benchmark::State& state)
{
    const auto frames = static_cast<std::size_t>(state.range(0));
    std::vector<float> block(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        block[i] = 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    }
    std::atomic<double> last{0.0};
    tolvan::engine::Recorder recorder(16000,
                                      [&](double level) { last.store(level, std::memory_order_relaxed); });
    recorder._begin_take();
    std::size_t in_take = 0;
    for (auto _ : state) {
        recorder._on_block(block.data(), frames, 0);
        // A take of about a minute, then the next one.
        if (++in_take * frames >= 16000 * 60) {
            state.PauseTiming();
            recorder._begin_take();
            in_take = 0;
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(last.load());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * sizeof(float)));
}
BENCHMARK(BM_RecorderBlock)->Arg(320)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
