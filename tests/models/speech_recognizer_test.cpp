// The speech front end against the NumPy reference, audio files, and the
// recogniser on the tiny generated models through the real cache lookup, load
// and ONNX Runtime path.

#include "models/audio_file.h"
#include "models/features.h"
#include "models/hub.h"
#include "models/hub_fixture.h"
#include "models/speech_recognizer.h"
#include "support/run_process.h"
#include "support/temp_folder.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace tolvan::models;
using tolvan::test::CONSTANT_SENTENCE;
using tolvan::test::ScopedEnv;
using tolvan::test::TempFolder;

namespace {

// Checks the way from audio to text in stages. LogMel output is compared with a NumPy script,
// audio files are read and resampled, and ParakeetRecognizer loads tiny ONNX models from a cache,
// from explicit paths or from a FakeHub. The crafted models answer prepared features with known
// tokens, while the constant models give one sentence for any take long enough. SeededCache has to
// exist before load(), because the recogniser finds its files through the environment it sets.
const fs::path FIXTURE = PARAKEET_FIXTURE;

// The amplitude is the standard deviation, not a peak. The seed makes runs repeatable, but the
// standard leaves the algorithm of normal_distribution open, so no test should depend on exact
// sample values.
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, amplitude);
    std::vector<float> out(n);
    for (auto& x : out) {
        x = dist(gen);
    }
    return out;
}

// espeak-ng speaking `text`, read back at 16 kHz mono.
std::vector<float> speech(const fs::path& folder, const std::string& text)
{
    // The name is fixed, so a second call with the same folder overwrites the first recording; the
    // samples are already in memory by then.
    const fs::path wav = folder / "speech.wav";
    auto run = tolvan::test::run_process(ESPEAK_NG, {"-w", wav.string(), text});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(run.status, 0) << run.err;
    std::string error;
    auto samples = audio_file::read_16k_mono(wav, &error);
    EXPECT_TRUE(samples) << error;
    // A failed read gives an empty vector after the failure has been recorded, so the caller still
    // gets something to work on.
    return samples.value_or(std::vector<float>{});
}

// Bare floats in the machine's own byte order with no header, the form the Python reference reads.
// The stream closes on return, so the file is complete before the script starts.
void write_f32(const fs::path& path, const std::vector<float>& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size() * sizeof(float)));
}

std::vector<float> read_f32(const fs::path& path)
{
    // Opening at the end lets tellg() report the size in bytes; the position has to go back to the
    // start before reading.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> data(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
    return data;
}

// A cache (HF_HUB_CACHE) holding one variant of the tiny models, and no hub.
struct SeededCache
{
    // The body runs after the members below are initialised, so the folder exists by the time the
    // models are put into it.
    explicit SeededCache(const char* variant, bool int8_only = false)
    {
        tolvan::test::seed_parakeet(cache.path(), FIXTURE / variant, int8_only);
    }
    // Must stay the first member: cache_env reads its path during initialisation, and since
    // destruction runs backwards, the folder outlives the variable that names it.
    TempFolder cache;
    ScopedEnv cache_env{"HF_HUB_CACHE", cache.path().string()};
    ScopedEnv no_hub{"HF_ENDPOINT", "http://127.0.0.1:1"};
    ScopedEnv online{"HF_HUB_OFFLINE", std::nullopt};
};

} // namespace

TEST(LogMel, MatchesTheNumpyReference)
{
    TempFolder temp;
    struct Case
    {
        const char* name;
        std::vector<float> samples;
    };
    // The odd 77 samples make a length that is no multiple of the 160-sample step: 32077 / 160
    // gives 200 valid frames. The 320 samples of the last case give exactly two. Silence is the
    // input where a logarithm or a division is most likely to leave the finite range.
    const std::vector<Case> cases = {
        {"speech", speech(temp.path(), "The quick brown fox jumps over the lazy dog.")},
        {"noise", noise(16000 * 2 + 77, 0.1f, 7)},
        {"quiet noise", noise(16000, 1e-4f, 8)},
        {"silence", std::vector<float>(16000, 0.0f)},
        {"two frames", noise(320, 0.3f, 9)},
    };
    const features::LogMel logmel(128);
    for (const auto& c : cases) {
        // speech() returns an empty vector when it fails, and comparing that would say nothing
        // about the features.
        ASSERT_FALSE(c.samples.empty()) << c.name;
        const fs::path in = temp.path() / "in.f32";
        const fs::path out = temp.path() / "out.f32";
        write_f32(in, c.samples);
        auto run = tolvan::test::run_process(TOLVAN_PYTHON, {MEL_REFERENCE, in.string(), out.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto expected = read_f32(out);
        const auto ours = logmel.compute(c.samples);
        const auto n = static_cast<std::int64_t>(c.samples.size());
        // One more frame is stored than is valid. For 320 samples there are 3 frames and a length
        // of 2, the last frame being padding.
        EXPECT_EQ(ours.frames, n / 160 + 1) << c.name;
        EXPECT_EQ(ours.length, n / 160) << c.name;
        EXPECT_EQ(run.out, "L " + std::to_string(n / 160) + "\n") << c.name;
        // Has to stop the test on a mismatch, as the loop below indexes both arrays by the size of
        // one.
        ASSERT_EQ(ours.data.size(), expected.size()) << c.name;
        double worst = 0.0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Needed before the maximum: std::max(worst, NaN) keeps worst, because a comparison
            // with NaN is false, so a NaN would otherwise go unnoticed.
            ASSERT_TRUE(std::isfinite(ours.data[i])) << c.name;
            worst = std::max(worst, static_cast<double>(std::fabs(ours.data[i] - expected[i])));
        }
        EXPECT_LE(worst, 1e-3) << c.name;
        for (int m = 0; m < 128; ++m) {
            // Values are stored mel band by mel band, so frame t of band m is at m * frames + t.
            // With 3 frames, the padding value of band 1 is at index 5.
            EXPECT_EQ(ours.data[static_cast<std::size_t>(m * ours.frames + ours.frames - 1)], 0.0f)
                << c.name << ": the padding frame is zero";
        }
    }
}

TEST(LogMel, TooShortForTwoFramesGivesNoValidFrames)
{
    const features::LogMel logmel(128);
    // The largest size, 319, is one sample short of two steps: 319 / 160 is 1. Sizes 0 and 1 cover
    // input with hardly anything to compute on.
    for (std::size_t n : {0u, 1u, 159u, 160u, 319u}) {
        auto f = logmel.compute(noise(n, 0.1f, 3));
        EXPECT_LT(f.length, 2) << n;
        for (float x : f.data) {
            ASSERT_EQ(x, 0.0f) << n;
        }
    }
}

TEST(AudioFile, ReadsAndConvertsOrSaysWhyNot)
{
    TempFolder temp;
    const fs::path stereo = temp.path() / "stereo.flac";
    // SoX makes 1.5 s of a 440 Hz sine in stereo at 44.1 kHz, so reading it has to mix the
    // channels and change the rate.
    auto made = tolvan::test::run_process(
        SOX, {"-n", "-r", "44100", "-c", "2", stereo.string(), "synth", "1.5", "sine", "440"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string error;
    auto samples = audio_file::read_16k_mono(stereo, &error);
    ASSERT_TRUE(samples) << error;
    // 1.5 s at 16 kHz is 24000 samples; the margin allows for the resampler's edges.
    EXPECT_NEAR(static_cast<double>(samples->size()), 24000.0, 20.0);
    // Still a 440 Hz tone after the rate change: 2 zero crossings a cycle.
    int crossings = 0;
    for (std::size_t i = 1; i < samples->size(); ++i) {
        // The comparison of signs adds 0 or 1. The expected total is 2 * 440 * 1.5 = 1320.
        crossings += ((*samples)[i - 1] < 0.0f) != ((*samples)[i] < 0.0f);
    }
    EXPECT_NEAR(crossings, 2 * 440 * 1.5, 4);

    tolvan::test::write_bytes(temp.path() / "notes.wav", "these are not samples");
    // Covers a file that is not audio, a file that does not exist and a folder; the message must
    // name the path in each case.
    for (const fs::path& bad : {temp.path() / "notes.wav", temp.path() / "missing.wav", temp.path()}) {
        // Cleared so that a message from the previous path cannot satisfy the check.
        error.clear();
        EXPECT_FALSE(audio_file::read_16k_mono(bad, &error)) << bad;
        EXPECT_NE(error.find(bad.string()), std::string::npos) << error;
    }
}

TEST(ParakeetRecognizer, DecodesTheCraftedFeaturesThroughTheCache)
{
    SeededCache seeded("crafted");
    speech_recognizer::ParakeetRecognizer recognizer;
    std::string error;
    ASSERT_TRUE(recognizer.load(speech_recognizer::PARAKEET_MODEL_NAME, &error)) << error;
    EXPECT_EQ(recognizer.files().encoder.filename(), "encoder-model.onnx"); // with external data

    features::Features crafted;
    crafted.mels = 128;
    // All 96 frames count as valid here, whereas compute() adds a padding frame beyond its length.
    crafted.frames = crafted.length = 96;
    crafted.data = read_f32(FIXTURE / "crafted" / "crafted_features.f32");
    ASSERT_EQ(crafted.data.size(), 128u * 96u);
    // Enters after the audio and mel stages, so the result depends only on the models and the
    // decoder.
    auto tokens = recognizer.decode_features(crafted);
    std::vector<int> ids;
    std::vector<std::int64_t> frames;
    for (const auto& t : tokens) {
        ids.push_back(t.id);
        frames.push_back(t.frame);
    }
    // Token 42 is emitted at frames 3 and 4 and must appear twice; merging repeats, as CTC
    // decoding does, would be wrong here.
    EXPECT_EQ(ids, (std::vector<int>{7, 42, 42, 1000, 3}));
    EXPECT_EQ(frames, (std::vector<std::int64_t>{1, 3, 4, 6, 8}));
    EXPECT_EQ(recognizer.text_of(tokens), "banana split.");
}

TEST(ParakeetRecognizer, HearsTheConstantSentenceInAnyTake)
{
    SeededCache seeded("constant");
    TempFolder temp;
    speech_recognizer::ParakeetRecognizer recognizer;
    // Using the recogniser before load() is an error, not an empty transcript, so a caller can
    // tell it from a take without speech.
    EXPECT_THROW(recognizer.recognize(noise(16000, 0.1f, 1)), std::runtime_error); // not loaded yet
    std::string error;
    ASSERT_TRUE(recognizer.load(speech_recognizer::PARAKEET_MODEL_NAME, &error)) << error;
    struct Case
    {
        const char* name;
        std::vector<float> samples;
        std::string text;
    };
    // 320 samples give two valid frames, enough to reach the model. 319 give one, and such a take
    // returns empty text without an exception.
    const std::vector<Case> cases = {
        {"speech", speech(temp.path(), "Testing one two three."), CONSTANT_SENTENCE},
        {"noise", noise(16000 * 3, 0.2f, 2), CONSTANT_SENTENCE},
        {"silence", std::vector<float>(16000, 0.0f), CONSTANT_SENTENCE},
        {"exactly two frames", noise(320, 0.2f, 3), CONSTANT_SENTENCE},
        {"one frame short", noise(319, 0.2f, 4), ""},
        {"empty", {}, ""},
    };
    for (const auto& c : cases) {
        std::string text;
        ASSERT_NO_THROW(text = recognizer.recognize(c.samples)) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

TEST(ParakeetRecognizer, AVeryLongTakeIsSplitIntoPiecesTheModelCanTake)
{
    SeededCache seeded("constant");
    speech_recognizer::ParakeetRecognizer recognizer;
    std::string error;
    ASSERT_TRUE(recognizer.load(speech_recognizer::PARAKEET_MODEL_NAME, &error)) << error;
    // 6,560,000 samples, 10 s more than the model's positions cover.
    const auto take = noise(16000 * 410, 0.05f, 5); // past the 400 s position table
    std::string text;
    ASSERT_NO_THROW(text = recognizer.recognize(take));
    // Two sentences mean two pieces, each transcribed on its own and joined with a single space.
    EXPECT_EQ(text, std::string(CONSTANT_SENTENCE) + " " + CONSTANT_SENTENCE);

    // The model really cannot take it whole: the error names the failure.
    recognizer.set_max_piece_samples(take.size());
    // With the limit raised to the length of the take nothing is split, so the failure inside the
    // model has to come out as a runtime_error with this module's wording.
    try {
        recognizer.recognize(take);
        ADD_FAILURE() << "the whole take went through";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("the speech model failed"), std::string::npos) << e.what();
    }
}

TEST(ParakeetRecognizer, UsesTheInt8FilesWhenOnlyTheyAreCached)
{
    SeededCache seeded("constant", /*int8_only=*/true);
    speech_recognizer::ParakeetRecognizer recognizer;
    std::string error;
    ASSERT_TRUE(recognizer.load(speech_recognizer::PARAKEET_MODEL_NAME, &error)) << error;
    // Encoder and decoder are both expected to be the int8 files; the two checks together rule out
    // a mixed pair.
    EXPECT_EQ(recognizer.files().encoder.filename(), "encoder-model.int8.onnx");
    EXPECT_EQ(recognizer.files().decoder_joint.filename(), "decoder_joint-model.int8.onnx");
    EXPECT_EQ(recognizer.recognize(noise(8000, 0.1f, 6)), CONSTANT_SENTENCE);
}

TEST(ParakeetRecognizer, DownloadsTheFullSetWhenNothingIsCached)
{
    TempFolder cache;
    TempFolder root;
    ScopedEnv cache_env("HF_HUB_CACHE", cache.path().string());
    ScopedEnv online("HF_HUB_OFFLINE", std::nullopt);
    // The repository files are put in place before the server below starts.
    tolvan::test::stage_parakeet_repo(root.path(), FIXTURE / "constant");
    speech_recognizer::ParakeetRecognizer recognizer;
    std::string error;
    {
        // This address applies only inside the block. The failed load must leave the recogniser
        // unloaded yet usable, because the same object loads again below.
        ScopedEnv dead("HF_ENDPOINT", "http://127.0.0.1:1");
        EXPECT_FALSE(recognizer.load(speech_recognizer::PARAKEET_MODEL_NAME, &error));
        EXPECT_EQ(error.rfind("cannot download config.json: no network", 0), 0u) << error;
        EXPECT_FALSE(recognizer.loaded());
    }
    // The test sets no endpoint of its own from here on, so the load depends on FakeHub to direct
    // requests to it, and the server must stay alive until the load returns.
    tolvan::test::FakeHub server(root.path());
    ASSERT_TRUE(recognizer.load(speech_recognizer::PARAKEET_MODEL_NAME, &error)) << error;
    EXPECT_EQ(recognizer.recognize(noise(16000, 0.1f, 7)), CONSTANT_SENTENCE);
    // encoder-model.onnx.data belongs to the set because the encoder keeps its weights outside the
    // .onnx file.
    for (const char* name : {"config.json", "vocab.txt", "encoder-model.onnx", "encoder-model.onnx.data",
                             "decoder_joint-model.onnx"}) {
        EXPECT_TRUE(hub::lookup(speech_recognizer::PARAKEET_REPO_ID, name).ok()) << name;
    }
    // The full-precision set is enough, so the int8 encoder must not be fetched as well.
    EXPECT_FALSE(hub::lookup(speech_recognizer::PARAKEET_REPO_ID, "encoder-model.int8.onnx").ok());
}

TEST(ParakeetRecognizer, LoadFailuresSayWhatIsWrong)
{
    speech_recognizer::ParakeetRecognizer recognizer;
    std::string error;
    EXPECT_FALSE(recognizer.load("whisper-large", &error));
    EXPECT_EQ(error, "unknown speech model: whisper-large");

    TempFolder folder;
    const fs::path variant = FIXTURE / "constant";
    tolvan::test::write_bytes(folder.path() / "vocab.txt", "a 0\nb 1\n");
    tolvan::test::write_bytes(folder.path() / "config.json", "not json");
    // Valid JSON with a string where a number belongs, which a type check has to turn into an
    // error message.
    tolvan::test::write_bytes(folder.path() / "typed.json", R"({"features_size": "128"})");
    tolvan::test::write_bytes(folder.path() / "other.json", R"({"model_type": "nemo-conformer-aed"})");
    tolvan::test::write_bytes(folder.path() / "garbage.onnx", "not a model");
    struct Case
    {
        const char* name;
        speech_recognizer::ModelFiles files;
        const char* message;
    };
    // Paths come in the order config, vocabulary, encoder, decoder. Apart from the swapped pair,
    // each case replaces one file and keeps the other three good, so the message can only stem
    // from that file. The swapped graphs are both valid ONNX and are told apart by their input
    // names.
    const std::vector<Case> cases = {
        {"config",
         {folder.path() / "config.json", variant / "vocab.txt", variant / "encoder-model.onnx",
          variant / "decoder_joint-model.onnx"},
         "is not a JSON object"},
        {"config member of the wrong type",
         {folder.path() / "typed.json", variant / "vocab.txt", variant / "encoder-model.onnx",
          variant / "decoder_joint-model.onnx"},
         "has impossible values"},
        {"other model type",
         {folder.path() / "other.json", variant / "vocab.txt", variant / "encoder-model.onnx",
          variant / "decoder_joint-model.onnx"},
         "unsupported speech model type: nemo-conformer-aed"},
        {"vocab",
         {variant / "config.json", folder.path() / "vocab.txt", variant / "encoder-model.onnx",
          variant / "decoder_joint-model.onnx"},
         "no <blk>"},
        {"encoder",
         {variant / "config.json", variant / "vocab.txt", folder.path() / "garbage.onnx",
          variant / "decoder_joint-model.onnx"},
         "ONNX Runtime cannot open the speech model"},
        {"swapped graphs",
         {variant / "config.json", variant / "vocab.txt", variant / "decoder_joint-model.onnx",
          variant / "encoder-model.onnx"},
         "has no input named audio_signal"},
    };
    for (const auto& c : cases) {
        error.clear();
        EXPECT_FALSE(recognizer.load_files(c.files, &error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        // The same recogniser goes through all the cases, so none of the failures may leave it
        // partly loaded.
        EXPECT_FALSE(recognizer.loaded()) << c.name;
    }
}

TEST(ParakeetRecognizer, CallsFromSeveralThreadsAreSerialised)
{
    SeededCache seeded("constant");
    speech_recognizer::ParakeetRecognizer recognizer;
    std::string error;
    ASSERT_TRUE(recognizer.load(speech_recognizer::PARAKEET_MODEL_NAME, &error)) << error;
    // Sized before the threads start: each thread writes its own element and the vector never
    // reallocates, so the results need no lock.
    std::vector<std::string> texts(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            // The first thread reloads while the others may be recognising; each call has to see a
            // complete model, old or new.
            if (i == 0) {
                std::string reload_error;
                EXPECT_TRUE(recognizer.load(speech_recognizer::PARAKEET_MODEL_NAME, &reload_error))
                    << reload_error;
            }
            texts[i] = recognizer.recognize(noise(16000 * 2, 0.1f, static_cast<unsigned>(i)));
        });
    }
    for (auto& t : threads) {
        // All threads must have ended before their texts are read.
        t.join();
    }
    for (const auto& text : texts) {
        EXPECT_EQ(text, CONSTANT_SENTENCE);
    }
}

TEST(ParakeetRecognizer, TakesTheTokensPerFrameLimitFromTheConfig)
{
    TempFolder folder;
    const fs::path variant = FIXTURE / "constant";
    struct Case
    {
        std::string config;
        std::vector<std::int64_t> frames;
    };
    // The sentence has eight tokens, and the constant model leaves moving on to the limit. Without
    // a limit in the config all eight fit in frame 0, so the default is at least 8. With 3 they
    // fall as 3, 3 and 2 over frames 0, 1 and 2. The second config also shows that model_type may
    // be left out.
    const std::vector<Case> cases = {
        {R"({"model_type": "nemo-conformer-tdt", "features_size": 128})", {0, 0, 0, 0, 0, 0, 0, 0}},
        {R"({"features_size": 128, "max_tokens_per_step": 3})", {0, 0, 0, 1, 1, 1, 2, 2}},
    };
    const auto feats = features::LogMel(128).compute(noise(16000, 0.1f, 12));
    for (const auto& c : cases) {
        // The config is overwritten for each case, and a new recogniser is loaded from it so that
        // no limit carries over.
        tolvan::test::write_bytes(folder.path() / "config.json", c.config);
        speech_recognizer::ParakeetRecognizer recognizer;
        std::string error;
        ASSERT_TRUE(
            recognizer.load_files({folder.path() / "config.json", variant / "vocab.txt",
                                   variant / "encoder-model.onnx", variant / "decoder_joint-model.onnx"},
                                  &error))
            << error;
        auto tokens = recognizer.decode_features(feats);
        std::vector<std::int64_t> frames;
        for (const auto& t : tokens) {
            frames.push_back(t.frame);
        }
        EXPECT_EQ(frames, c.frames) << c.config;
        // The limit changes only where tokens are placed, not which tokens come out.
        EXPECT_EQ(recognizer.text_of(tokens), CONSTANT_SENTENCE) << c.config;
    }
}
