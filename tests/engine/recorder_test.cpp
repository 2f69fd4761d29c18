// The recorder: its pure pieces by tables, and real capture through PortAudio
// from a virtual microphone (a PulseAudio null sink's monitor) with espeak-ng
// speech played into it.

#include "engine/recorder.h"
#include "support/run_process.h"
#include "support/temp_folder.h"
#include "virtual_mic.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

using namespace tolvan::engine;
using namespace std::chrono_literals;

// The level is the RMS times 18, capped at 1. An RMS of 0.01 gives 0.18 and 0.05 gives 0.9, while
// 0.1 would give 1.8 and is cut to 1.0. The cap is reached at about 0.056. An empty block must
// give 0 and not divide by its size.
TEST(RecorderLevel, RmsAndBlockLevel)
{
    struct Case
    {
        const char* name;
        std::vector<float> samples;
        double rms;
        double level;
    };
    // The negative and alternating samples make sure that the sign plays no part; a plain mean of
    // the alternating ones would be 0 and not 0.5.
    const Case cases[] = {
        {"empty", {}, 0.0, 0.0},
        {"zeros", std::vector<float>(480, 0.0f), 0.0, 0.0},
        {"rms 0.1 is capped", std::vector<float>(480, 0.1f), 0.1, 1.0},
        {"rms 0.01", std::vector<float>(480, -0.01f), 0.01, 0.18},
        {"alternating half scale", {0.5f, -0.5f, 0.5f, -0.5f}, 0.5, 1.0},
        {"just under the cap", std::vector<float>(100, 0.05f), 0.05, 0.9},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(_rms(c.samples), c.rms, 1e-6) << c.name;
        EXPECT_NEAR(block_level(c.samples), c.level, 1e-6) << c.name;
    }
}

// A fixed device is taken as it is, even when its index is beyond the list, as in the first case.
// Otherwise the system default is used if it lies within the list and has input channels. Failing
// that, the first device with input channels is chosen, so {0, 0, 2, 1} gives 2. With none, there
// is no value.
TEST(RecorderDevice, ChoiceOfInputDevice)
{
    struct Case
    {
        const char* name;
        std::optional<int> fixed;
        std::optional<int> default_input;
        // The number of input channels of each device; the position in the list is the device
        // index.
        std::vector<int> channels;
        std::optional<int> chosen;
    };
    const Case cases[] = {
        {"fixed override wins", 3, 0, {2, 2}, 3},
        {"usable default", std::nullopt, 1, {2, 1}, 1},
        {"negative default skipped", std::nullopt, -1, {0, 0, 2, 1}, 2},
        {"default without input channels skipped", std::nullopt, 0, {0, 32}, 1},
        {"default beyond the list skipped", std::nullopt, 7, {0, 1}, 1},
        {"no default", std::nullopt, std::nullopt, {0, 4}, 1},
        {"no device has input", std::nullopt, 0, {0, 0}, std::nullopt},
        {"no devices at all", std::nullopt, std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_choose_device(c.fixed, c.default_input, c.channels), c.chosen) << c.name;
    }
    // No fixed device is set in the build, so the choice normally rests on the default and the
    // list.
    EXPECT_FALSE(INPUT_DEVICE.has_value());
}

// No flags give an empty text, which lets the caller print nothing. Several flags are joined by a
// comma, underflow first.
TEST(RecorderStatus, FlagsText)
{
    EXPECT_EQ(status_flags_text(0), "");
    EXPECT_EQ(status_flags_text(paInputOverflow), "input overflow");
    EXPECT_EQ(status_flags_text(paInputUnderflow | paInputOverflow), "input underflow, input overflow");
}

// The block callback's work, fed by hand: status line, copy, level.
TEST(RecorderBlocks, FlagsLevelsAndAFailingLevelReceiver)
{
    std::vector<double> levels;
    bool throw_now = false;
    // The receiver stores the level before it throws, so the failing block still leaves its value
    // in the list.
    Recorder recorder(16000, [&](double level) {
        levels.push_back(level);
        if (throw_now) {
            throw std::runtime_error("receiver gone");
        }
    });
    // Prepares a take without opening an audio stream, so blocks can be handed in directly.
    recorder._begin_take();

    // Text still buffered from before must go out now, or it would land in the captured file and
    // spoil the comparison.
    std::fflush(stderr);
    char path[] = "/tmp/tolvan-stderr-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Standard error is redirected at descriptor level, and the original is kept to be restored
    // below. No fatal assertion may stand between the two dup2 calls: it would leave the test
    // early with the output still going to the file.
    int saved = dup(2);
    dup2(fd, 2);
    const std::vector<float> zeros(320, 0.0f), loud(320, 0.1f), quiet(320, 0.01f);
    recorder._on_block(zeros.data(), zeros.size(), 0);
    recorder._on_block(loud.data(), loud.size(), paInputOverflow);
    throw_now = true;
    // The receiver throws here. The exception has to stay inside the call, because in a real take
    // the caller is the audio library's callback, which is C code.
    recorder._on_block(quiet.data(), quiet.size(), paInputUnderflow | paInputOverflow);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    // The first block had no flags and gives no line; the others give one each. The receiver's
    // exception adds nothing to the output.
    EXPECT_EQ(tolvan::test::read_bytes(path),
              "[audio] input overflow\n[audio] input underflow, input overflow\n");
    std::remove(path);

    ASSERT_EQ(levels.size(), 3u);
    EXPECT_DOUBLE_EQ(levels[0], 0.0);
    EXPECT_DOUBLE_EQ(levels[1], 1.0);
    EXPECT_NEAR(levels[2], 0.18, 1e-6);
    // Every block was kept, the one with a failing receiver too.
    EXPECT_EQ(recorder.block_count(), 3u);
    // A block that is not there (no input) is not counted.
    recorder._on_block(nullptr, 320, 0);
    EXPECT_EQ(recorder.block_count(), 3u);
}

// Stopping a recorder that was never started is allowed and can be repeated; it gives an empty
// buffer each time.
TEST(RecorderStopped, StopWithoutStartIsEmpty)
{
    Recorder recorder(16000);
    EXPECT_TRUE(recorder.stop().empty());
    EXPECT_TRUE(recorder.stop().empty());
}

// ---- real capture ----

class RecorderCapture : public ::testing::Test
{
protected:
    // Runs once for the whole suite, so the microphone and the spoken sentence are shared by its
    // tests. A failure leaves speech_ null, and SetUp then fails each test with a message instead
    // of letting it use a null pointer.
    static void SetUpTestSuite()
    {
        mic_ = new tolvan::test::VirtualMic();
        if (!mic_->error().empty()) {
            return;
        }
        auto raw = mic_->folder() / "say.wav";
        // The sentence is converted to 16 kHz mono, the rate the recorder is opened with, so that
        // file and capture can be compared sample by sample.
        speech_wav_ = new std::filesystem::path(mic_->folder() / "say16.wav");
        auto made = tolvan::test::run_process(
            ESPEAK_BIN, {"-w", raw.string(), "Please record this sentence for the dictation test."});
        auto converted = tolvan::test::run_process(
            SOX_BIN, {raw.string(), "-r", "16000", "-c", "1", "-b", "16", speech_wav_->string()});
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(converted.status, 0) << converted.err;
        speech_ = new std::vector<float>(tolvan::test::read_wav_s16(*speech_wav_));
    }
    static void TearDownTestSuite()
    {
        delete speech_;
        delete speech_wav_;
        delete mic_;
    }
    // A fatal failure here keeps GoogleTest from running the test body, so the tests can use the
    // shared pointers without checking them. The sentence must last longer than one second, which
    // is 16000 samples.
    void SetUp() override
    {
        ASSERT_TRUE(mic_->error().empty()) << mic_->error();
        ASSERT_NE(speech_, nullptr);
        ASSERT_GT(speech_->size(), 16000u);
    }

    static tolvan::test::VirtualMic* mic_;
    static std::filesystem::path* speech_wav_;
    static std::vector<float>* speech_;
};

tolvan::test::VirtualMic* RecorderCapture::mic_ = nullptr;
std::filesystem::path* RecorderCapture::speech_wav_ = nullptr;
std::vector<float>* RecorderCapture::speech_ = nullptr;

// Returns the index of the first sample whose size exceeds the threshold, or the length of the
// buffer if there is none. Callers have to check for that last value before using it as a
// position.
std::size_t onset(const std::vector<float>& x, float threshold)
{
    auto it = std::find_if(x.begin(), x.end(), [&](float v) { return std::fabs(v) > threshold; });
    return static_cast<std::size_t>(it - x.begin());
}

// Pearson correlation of the reference against `captured` starting at `at`.
double correlation(const std::vector<float>& reference, const std::vector<float>& captured, std::size_t at)
{
    // The length compared is what both buffers have from `at` on. The inner min keeps the unsigned
    // subtraction from wrapping: with 100 samples and a start at 120 it gives 100 - 100 = 0, and
    // the function returns 0.
    std::size_t n = std::min(reference.size(), captured.size() - std::min(captured.size(), at));
    if (n < 2) {
        return 0.0;
    }
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double a = reference[i], b = captured[at + i];
        sa += a;
        sb += b;
        saa += a * a;
        sbb += b * b;
        sab += a * b;
    }
    double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    // A constant stretch, such as pure silence, has no variance and would cause a division by
    // zero, so it counts as uncorrelated.
    return (va <= 0 || vb <= 0) ? 0.0 : cov / std::sqrt(va * vb);
}

TEST_F(RecorderCapture, GetsTheSpeechBack)
{
    // The level receiver is called from the audio thread while the test thread waits, so the
    // counters are atomic.
    std::atomic<int> levels{0};
    std::atomic<int> loud{0};
    std::atomic<bool> out_of_range{false};
    // Small chunks, so the take runs through many storage top-ups.
    Recorder recorder(
        16000,
        [&](double level) {
            ++levels;
            if (level > 0.5) {
                ++loud;
            }
            if (level < 0.0 || level > 1.0) {
                out_of_range = true;
            }
        },
        RecorderStorage{512, 2, 1});

    // The capture matches the file when it is as long as the time it took and
    // holds the speech sample for sample (r > 0.99) at the same energy.
    const auto& speech = *speech_;
    // Returns an empty string for a good capture, or else the reason it was rejected. The checks
    // run in order, and later ones rely on earlier ones having passed.
    auto mismatch = [&](const std::vector<float>& samples, double wall) -> std::string {
        if (std::fabs(samples.size() / 16000.0 - wall) > 0.25) {
            return "captured " + std::to_string(samples.size() / 16000.0) + " s in " + std::to_string(wall) +
                   " s";
        }
        std::size_t ref_onset = onset(speech, 0.02f);
        std::size_t cap_onset = onset(samples, 0.02f);
        // The recording starts before the playback, so the speech can't begin earlier in the
        // capture than in the file. If it does by more than 64 samples (4 ms), its beginning was
        // lost.
        if (cap_onset >= samples.size() || cap_onset + 64 < ref_onset) {
            return "the start of the speech is missing";
        }
        double best = -1.0;
        std::size_t best_at = 0;
        // This is where the start of the file should lie in the capture. With speech at 5200 in
        // the capture and at 400 in the file, it is 4800, and offsets 4736 to 4864 are tried. The
        // search is needed because the two onsets may be found a few samples apart.
        std::size_t centre = cap_onset - std::min(cap_onset, ref_onset);
        for (std::size_t at = centre > 64 ? centre - 64 : 0; at <= centre + 64; ++at) {
            double r = correlation(speech, samples, at);
            if (r > best) {
                best = r;
                best_at = at;
            }
        }
        if (best <= 0.99) {
            return "correlation " + std::to_string(best);
        }
        // The correlation only covers the overlap, so a capture with its end cut off could still
        // score well. This check also keeps the span below within the buffer.
        if (samples.size() < best_at + speech.size()) {
            return "the end of the speech is missing";
        }
        // Correlation does not notice a change in volume, so the energy is compared separately,
        // with 2 % allowed.
        double ratio = _rms(std::span<const float>(samples.data() + best_at, speech.size())) / _rms(speech);
        if (std::fabs(ratio - 1.0) > 0.02) {
            return "energy ratio " + std::to_string(ratio);
        }
        return {};
    };

    // A machine starved of processor time (a parallel test run) can make the
    // sound server drop a stretch of the stream before it reaches any client;
    // such a capture is tried again. A recorder that loses or alters samples
    // itself fails every attempt.
    std::string failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto started = std::chrono::steady_clock::now();
        recorder.start();
        // The pauses before and after the playback put silence around the speech, so that neither
        // its start nor its end falls on the edge of the take.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(mic_->play(*speech_wav_));
        std::this_thread::sleep_for(300ms);
        auto samples = recorder.stop();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        failure = mismatch(samples, wall);
        if (failure.empty()) {
            break;
        }
    }
    EXPECT_EQ(failure, "");
    EXPECT_GT(recorder.block_count(), 10u);
    EXPECT_GT(levels.load(), 10);
    // A level above 0.5 needs an RMS of about 0.028, which silence does not reach, so the receiver
    // must have been given the speech as well.
    EXPECT_GT(loud.load(), 0);
    EXPECT_FALSE(out_of_range.load());
}

TEST_F(RecorderCapture, StopRightAfterStartHoldsOnlyWhatArrived)
{
    Recorder recorder(16000);
    recorder.start();
    auto samples = recorder.stop();
    // The audio system may deliver a first block within the microseconds in
    // between; without one the buffer is empty.
    if (recorder.block_count() == 0) {
        EXPECT_TRUE(samples.empty());
    } else {
        // Whatever arrived must be less than one second of sound, as the stop follows the start
        // directly.
        EXPECT_LT(samples.size(), 16000u);
    }
    // The recorder can start again at once.
    recorder.start();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(recorder.stop().empty());
}

// The first take holds speech and the second is made in silence with the same recorder. Samples
// left over from the first would make the second too loud or too long.
TEST_F(RecorderCapture, TwoTakesShareNoSamples)
{
    Recorder recorder(16000);
    recorder.start();
    ASSERT_TRUE(mic_->play(*speech_wav_));
    auto first = recorder.stop();
    // Without sound in the first take, the silence of the second would prove nothing.
    EXPECT_GT(_rms(first), 0.02);

    recorder.start();
    std::this_thread::sleep_for(500ms);
    auto second = recorder.stop();
    EXPECT_NEAR(second.size() / 16000.0, 0.5, 0.2);
    EXPECT_LT(_rms(second), 0.001);
}

} // namespace
