// Speech recognition costs on the tiny generated models: the log-mel front end
// against the NumPy reference (ratio in the counters), the encoder, the TDT
// decoding overhead per encoder frame, loading, and a whole recognition.

#include "models/features.h"
#include "models/speech_recognizer.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tolvan::models;

const fs::path FIXTURE = PARAKEET_FIXTURE;

std::vector<float> noise(double seconds)
{
    // The fixed seed gives the same samples on each call, so runs and benchmarks work on equal
    // input.
    std::mt19937 gen(11);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> out(static_cast<std::size_t>(seconds * features::SAMPLE_RATE));
    for (auto& x : out) {
        x = dist(gen);
    }
    return out;
}

speech_recognizer::ModelFiles constant_files()
{
    const fs::path v = FIXTURE / "constant";
    // The order is configuration, vocabulary, encoder, decoder. All four are given as paths, so
    // only their position tells them apart.
    return {v / "config.json", v / "vocab.txt", v / "encoder-model.onnx", v / "decoder_joint-model.onnx"};
}

// Seconds the NumPy reference takes for the same samples, or -1.
double numpy_seconds(const std::vector<float>& samples)
{
    const fs::path in = fs::temp_directory_path() / "tolvan-bench-mel.f32";
    {
        // The inner scope closes the stream, which flushes the raw floats to disk before the
        // Python process opens the file.
        std::ofstream out(in, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()),
                  static_cast<std::streamsize>(samples.size() * sizeof(float)));
    }
    const std::string command =
        std::string(TOLVAN_PYTHON) + " " + MEL_REFERENCE + " --time 20 " + in.string();
    double seconds = -1.0;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        // The output has to begin with the word SECONDS and a number. Anything else, including no
        // output at all, gives -1, which the caller reads as "no reference time".
        if (std::fscanf(pipe, "SECONDS %lf", &seconds) != 1) {
            seconds = -1.0;
        }
        // Waits for the child to exit, so the sample file is removed only after the script is done
        // with it.
        pclose(pipe);
    }
    fs::remove(in);
    return seconds;
}

void BM_LogMel10s(benchmark::State& state)
{
    const auto samples = noise(10.0);
    const features::LogMel logmel(128);
    // The benchmark keeps its own total beside the library's timing, because the ratio below needs
    // the mean inside this function.
    double total = 0.0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(logmel.compute(samples));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
    }
    const double ours = total / static_cast<double>(runs);
    // Runs after the timed loop and on the same samples, so the Python process adds nothing to our
    // time.
    const double numpy = numpy_seconds(samples);
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["numpy_ms"] = numpy * 1e3;
    // Above 1 means ours is faster: 10 ms for NumPy against 2 ms for ours gives 5. It is 0 when
    // the reference gave no time.
    state.counters["numpy_over_ours"] = numpy > 0 ? numpy / ours : 0.0;
}
BENCHMARK(BM_LogMel10s)->Unit(benchmark::kMillisecond);

void BM_TinyEncoder10s(benchmark::State& state)
{
    speech_recognizer::ParakeetRecognizer recognizer;
    std::string error;
    if (!recognizer.load_files(constant_files(), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Computed once outside the loop, so only the encoder is timed.
    const auto feats = features::LogMel(128).compute(noise(10.0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(recognizer.encode(feats));
    }
}
BENCHMARK(BM_TinyEncoder10s)->Unit(benchmark::kMillisecond);

// One decoder_joint call per encoder frame once the sentence is out: the cost
// of the decoding loop, tensor set-up and state hand-over per frame.
void BM_DecodePerEncoderFrame(benchmark::State& state)
{
    speech_recognizer::ParakeetRecognizer recognizer;
    std::string error;
    if (!recognizer.load_files(constant_files(), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The features and the encoder run once here; the loop then decodes the same encoded minute
    // again and again, which leaves only decoding in the time.
    const auto encoded = recognizer.encode(features::LogMel(128).compute(noise(60.0)));
    double total = 0.0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(recognizer.decode_encoded(encoded));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
    }
    state.counters["frames"] = static_cast<double>(encoded.count);
    // Mean seconds per run, divided by the frames and scaled to microseconds. For example, 0.03 s
    // over 10 runs of 750 frames is 4 us per frame.
    state.counters["us_per_frame"] =
        total / static_cast<double>(runs) / static_cast<double>(encoded.count) * 1e6;
}
BENCHMARK(BM_DecodePerEncoderFrame)->Unit(benchmark::kMillisecond);

void BM_LoadTinyModel(benchmark::State& state)
{
    for (auto _ : state) {
        // Made anew in each iteration, so construction, loading and destruction are all timed and
        // no iteration starts from a loaded recognizer.
        speech_recognizer::ParakeetRecognizer recognizer;
        std::string error;
        if (!recognizer.load_files(constant_files(), &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
}
BENCHMARK(BM_LoadTinyModel)->Unit(benchmark::kMillisecond);

void BM_RecognizeTiny5s(benchmark::State& state)
{
    speech_recognizer::ParakeetRecognizer recognizer;
    std::string error;
    if (!recognizer.load_files(constant_files(), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Loading and sample generation stay outside the loop; each iteration goes from raw samples to
    // the result.
    const auto samples = noise(5.0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(recognizer.recognize(samples));
    }
}
BENCHMARK(BM_RecognizeTiny5s)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
