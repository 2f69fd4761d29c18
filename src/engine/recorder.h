#pragma once
// The microphone recorder: one PortAudio input stream per take (16 kHz, mono,
// 32-bit float), opened at start() and closed at stop(), which hands back every
// sample captured in between as one buffer.
//
// Threads: start() and stop() run on the thread that drives the engine (a hook
// thread, or the user-interface thread when a pause stops a take); the engine
// never calls them at the same time. The block callback runs on the audio
// system's thread: it copies the block into storage allocated beforehand,
// holding the lock only for that copy, then makes one pass over the block for
// the level and calls `on_level` there (so `on_level` must be safe on the audio
// thread; the engine only emits a signal). A helper thread of the recorder
// tops the storage up while a long take fills it, so the audio thread never
// allocates.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <portaudio.h>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tolvan::engine {

// The fixed input-device override: absent, so the device is chosen at every start.
inline constexpr std::optional<int> INPUT_DEVICE = std::nullopt;

// Level of one block: min(1.0, RMS × LEVEL_GAIN).
inline constexpr double LEVEL_GAIN = 18.0;

// Square root of the mean of the squared samples; 0.0 for an empty buffer.
double _rms(std::span<const float> samples);

// The level reported for a block: min(1.0, RMS × 18).
double block_level(std::span<const float> samples);

// The device to open: the fixed override when set; else the default input
// device when it is present, not negative and has input channels; else the
// first device (in index order) with input channels; else absent (open the
// audio system's default input). `input_channels[i]` is device i's
// "max_input_channels".
std::optional<int> _choose_device(std::optional<int> fixed,
                                  std::optional<int> default_input,
                                  const std::vector<int>& input_channels);

// The text form of PortAudio callback status flags ("input overflow", ...,
// joined by ", "); empty for no flags.
std::string status_flags_text(unsigned long flags);

// What the engine needs from a microphone; the tests put a scripted one in
// its place.
class AudioCapture
{
public:
    using LevelCallback = std::function<void(double)>;
    virtual ~AudioCapture() = default;
    // Clears the last take and starts capturing; throws std::runtime_error with
    // a readable message when the stream cannot be opened or started.
    virtual void start() = 0;
    // Stops capturing and returns every sample since start(); empty when no
    // stream was open or no block arrived.
    virtual std::vector<float> stop() = 0;
};

// How the recorder lays out its sample storage: samples per chunk, chunks
// prepared before a take, and the number of spare chunks below which the helper
// thread adds more. The defaults hold about 33 s at 16 kHz before any top-up.
struct RecorderStorage
{
    std::size_t chunk_samples = 16384;
    std::size_t initial_chunks = 32;
    std::size_t low_water_chunks = 8;
};

class Recorder : public AudioCapture
{
public:
    using Storage = RecorderStorage;

    explicit Recorder(int sample_rate, LevelCallback on_level = {}, Storage storage = {});
    ~Recorder() override;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void start() override;
    std::vector<float> stop() override;

    const int sample_rate;
    const LevelCallback on_level;

    // Blocks delivered since the last start (for tests and diagnostics).
    std::size_t block_count() const;

    // The block callback's work for one block of `frames` samples (audio
    // thread): report the status flags, keep a copy, report the level.
    void _on_block(const float* samples, std::size_t frames, unsigned long flags);
    // Forgets the last take's blocks, keeping their storage for the next.
    void _begin_take();

private:
    static int _callback(const void* input,
                         void* output,
                         unsigned long frames,
                         const PaStreamCallbackTimeInfo* time,
                         PaStreamCallbackFlags flags,
                         void* self);
    void _append(const float* samples, std::size_t count);
    int _device();
    void _top_up_loop();
    void _top_up_locked(std::size_t wanted_spares);

    const Storage storage_;
    std::string init_error_;
    bool initialised_ = false;
    PaStream* _stream = nullptr;

    // The block list of the current take: filled chunks in arrival order, the
    // last one partly filled; blocks run on from one chunk into the next.
    mutable std::mutex _lock;
    std::vector<std::unique_ptr<float[]>> _frames;
    std::size_t last_fill_ = 0;
    std::size_t blocks_ = 0;
    std::size_t total_ = 0;
    std::vector<std::unique_ptr<float[]>> spare_;

    std::binary_semaphore need_more_{0};
    std::atomic<bool> more_asked_{false};
    bool quitting_ = false; // under _lock
    std::thread helper_;
};

} // namespace tolvan::engine
