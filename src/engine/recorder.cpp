/*
 * Records one microphone take at a time through PortAudio and returns it as one run of samples.
 * start() drops the old take, picks a device and opens the stream. PortAudio then calls _callback,
 * which hands each block to _on_block to be copied by _append and measured for on_level. stop()
 * shuts the stream down before it joins the chunks. Chunks move from spare_ to _frames as a take
 * grows and back when the next one begins; _lock guards both lists and the counters, and a helper
 * thread refills spare_ when _append signals that it runs low.
 */
#include "engine/recorder.h"

#if defined(__linux__)
#include <alsa/error.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tolvan::engine {

double _rms(std::span<const float> samples)
{
    // An empty block would otherwise divide zero by zero and give NaN.
    if (samples.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (float s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double block_level(std::span<const float> samples)
{
    // The gain makes quiet speech visible: an RMS of 0.05 gives 0.9, and from about 0.056 upwards
    // the level stays at 1.0.
    return std::min(1.0, _rms(samples) * LEVEL_GAIN);
}

std::optional<int> _choose_device(std::optional<int> fixed,
                                  std::optional<int> default_input,
                                  const std::vector<int>& input_channels)
{
    if (fixed) {
        return fixed;
    }
    if (default_input && *default_input >= 0 &&
        static_cast<std::size_t>(*default_input) < input_channels.size() &&
        input_channels[static_cast<std::size_t>(*default_input)] > 0) {
        return default_input;
    }
    // Reached when the default is absent, out of range or has no inputs. With a default of 2 and
    // channel counts {0, 2, 0}, device 2 is refused and device 1 is chosen.
    for (std::size_t i = 0; i < input_channels.size(); ++i) {
        if (input_channels[i] > 0) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

namespace {

// Writes the flag names into `out` (no allocation: the audio thread uses it).
std::size_t format_flags(unsigned long flags, char* out, std::size_t capacity)
{
    static constexpr struct
    {
        unsigned long bit;
        const char* name;
    } NAMES[] = {{paInputUnderflow, "input underflow"},
                 {paInputOverflow, "input overflow"},
                 {paOutputUnderflow, "output underflow"},
                 {paOutputOverflow, "output overflow"},
                 {paPrimingOutput, "priming output"}};
    std::size_t length = 0;
    auto put = [&](const char* text) {
        // Text beyond the capacity is cut off and no terminator is written, so callers must use
        // the returned length.
        for (; *text && length < capacity; ++text) {
            out[length++] = *text;
        }
    };
    for (const auto& entry : NAMES) {
        if (flags & entry.bit) {
            if (length > 0) {
                put(", ");
            }
            put(entry.name);
        }
    }
    return length;
}

} // namespace

std::string status_flags_text(unsigned long flags)
{
    // All five names with their separators take 82 characters, so nothing is cut here.
    char buffer[128];
    return std::string(buffer, format_flags(flags, buffer, sizeof buffer));
}

namespace {

#if defined(__linux__)
// ALSA reports every device it probes and cannot open (about a hundred lines
// on a machine without sound cards) straight to standard error, which is the
// program's log; PortAudio's own error codes carry what matters.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
#endif

std::string pa_error_text(PaError error)
{
    // The host's own message belongs to this one code; for other codes it could be left over from
    // an earlier failure.
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText) {
            return info->errorText;
        }
    }
    return Pa_GetErrorText(error);
}

} // namespace

// A failed PortAudio start is stored rather than thrown, and start() reports it later. The storage
// sizes are raised to at least 1: with empty chunks the copy loop in _append would never advance,
// and with a low-water mark of 0 it would never ask the helper for more.
Recorder::Recorder(int rate, LevelCallback level, Storage storage)
    : sample_rate(rate)
    , on_level(std::move(level))
    , storage_{std::max<std::size_t>(storage.chunk_samples, 1),
               std::max<std::size_t>(storage.initial_chunks, 1),
               std::max<std::size_t>(storage.low_water_chunks, 1)}
{
#if defined(__linux__)
    snd_lib_error_set_handler(&quiet_alsa);
#endif
    // PortAudio counts its initialisations, so several recorders may coexist.
    PaError error = Pa_Initialize();
    if (error == paNoError) {
        initialised_ = true;
    } else {
        init_error_ = pa_error_text(error);
    }
    {
        std::lock_guard lock(_lock);
        _top_up_locked(storage_.initial_chunks);
    }
    helper_ = std::thread([this] { _top_up_loop(); });
}

Recorder::~Recorder()
{
    // The stream must end first, since its callback uses the chunks and the semaphore. The flag is
    // set before the release so that the woken helper sees it and returns, which lets join()
    // finish.
    stop();
    {
        std::lock_guard lock(_lock);
        quitting_ = true;
    }
    need_more_.release();
    helper_.join();
    // Pa_Terminate must balance a successful Pa_Initialize only.
    if (initialised_) {
        Pa_Terminate();
    }
}

// Makes sure `wanted_spares` empty chunks are ready and that the block list
// can take all of them without growing, so the audio thread never allocates.
void Recorder::_top_up_locked(std::size_t wanted_spares)
{
    // The caller must hold _lock.
    while (spare_.size() < wanted_spares) {
        spare_.push_back(std::make_unique<float[]>(storage_.chunk_samples));
    }
    // The extra slot is for a chunk that _append has to allocate itself once the spares run out.
    _frames.reserve(_frames.size() + spare_.size() + 1);
}

void Recorder::_top_up_loop()
{
    for (;;) {
        need_more_.acquire();
        // Cleared before the spares are counted, so a request made during the refill releases the
        // semaphore again and leads to another pass.
        more_asked_.store(false);
        // Allocate outside the lock, then hand the chunks over in one step.
        std::vector<std::unique_ptr<float[]>> fresh;
        {
            std::lock_guard lock(_lock);
            if (quitting_) {
                return;
            }
            std::size_t wanted = storage_.initial_chunks;
            if (spare_.size() >= wanted) {
                continue;
            }
            wanted -= spare_.size();
            fresh.reserve(wanted);
            // Counted here, allocated below.
            fresh.resize(wanted);
        }
        for (auto& chunk : fresh) {
            chunk = std::make_unique<float[]>(storage_.chunk_samples);
        }
        std::lock_guard lock(_lock);
        spare_.reserve(spare_.size() + fresh.size());
        for (auto& chunk : fresh) {
            spare_.push_back(std::move(chunk));
        }
        _frames.reserve(_frames.size() + spare_.size() + 1);
    }
}

int Recorder::_device()
{
    std::vector<int> channels;
    std::optional<int> default_input;
    try {
        // A negative count is a PortAudio error code; the loop then does not run and the channel
        // list stays empty.
        int count = Pa_GetDeviceCount();
        for (int i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            channels.push_back(info ? info->maxInputChannels : 0);
        }
        PaDeviceIndex def = Pa_GetDefaultInputDevice();
        if (def != paNoDevice) {
            default_input = def;
        }
    } catch (...) {
        channels.clear();
    }
    auto chosen = _choose_device(INPUT_DEVICE, default_input, channels);
    return chosen ? *chosen : Pa_GetDefaultInputDevice();
}

void Recorder::start()
{
    if (!initialised_) {
        throw std::runtime_error("audio system unavailable: " + init_error_);
    }
    // Ends a take that is still running; its samples are discarded.
    stop();
    // Must come before the stream starts, because the first block can arrive before Pa_StartStream
    // returns.
    _begin_take();

    int device = _device();
    if (device == paNoDevice) {
        throw std::runtime_error("no input device available");
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters params{};
    params.device = device;
    // With one channel a frame is a single float, so the callback's frame count is also its sample
    // count.
    params.channelCount = 1;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = info ? info->defaultHighInputLatency : 0.0;
    params.hostApiSpecificStreamInfo = nullptr;

    PaStream* stream = nullptr;
    PaError error = Pa_OpenStream(&stream, &params, nullptr, sample_rate, paFramesPerBufferUnspecified,
                                  paNoFlag, &Recorder::_callback, this);
    if (error != paNoError) {
        throw std::runtime_error(pa_error_text(error));
    }
    _stream = stream;
    error = Pa_StartStream(stream);
    if (error != paNoError) {
        // The text is fetched before closing, as another PortAudio call could replace the host
        // error it is read from.
        std::string text = pa_error_text(error);
        Pa_CloseStream(stream);
        _stream = nullptr;
        throw std::runtime_error(text);
    }
}

std::vector<float> Recorder::stop()
{
    // A second stop() ends here and returns nothing, even though the chunks stay in _frames until
    // the next take begins.
    if (!_stream) {
        return {};
    }
    // Stopping waits until the last callback has returned.
    Pa_StopStream(_stream);
    Pa_CloseStream(_stream);
    _stream = nullptr;

    std::lock_guard lock(_lock);
    std::vector<float> samples;
    if (blocks_ == 0) {
        return samples;
    }
    samples.reserve(total_);
    for (std::size_t i = 0; i < _frames.size(); ++i) {
        // Only the last chunk can be partly filled. With chunks of 16384, a take of 40000 samples
        // is two full chunks and 7232 samples from the third.
        std::size_t n = (i + 1 == _frames.size()) ? last_fill_ : storage_.chunk_samples;
        samples.insert(samples.end(), _frames[i].get(), _frames[i].get() + n);
    }
    return samples;
}

void Recorder::_begin_take()
{
    std::lock_guard lock(_lock);
    // The last take's chunks become spares again; memory beyond the usual
    // reserve goes back to the system.
    for (auto& chunk : _frames) {
        if (spare_.size() < storage_.initial_chunks) {
            spare_.push_back(std::move(chunk));
        }
    }
    _frames.clear();
    last_fill_ = 0;
    blocks_ = 0;
    total_ = 0;
    _top_up_locked(storage_.initial_chunks);
}

std::size_t Recorder::block_count() const
{
    std::lock_guard lock(_lock);
    return blocks_;
}

void Recorder::_append(const float* samples, std::size_t count)
{
    bool low = false;
    {
        std::lock_guard lock(_lock);
        while (count > 0) {
            if (_frames.empty() || last_fill_ == storage_.chunk_samples) {
                if (spare_.empty()) {
                    // The helper fell behind: better one allocation here than a
                    // lost piece of the user's speech.
                    spare_.push_back(std::make_unique<float[]>(storage_.chunk_samples));
                }
                _frames.push_back(std::move(spare_.back()));
                spare_.pop_back();
                last_fill_ = 0;
            }
            // A block may straddle chunks: with 16000 of 16384 places used, a block of 512 puts
            // 384 samples here and 128 into the next chunk.
            std::size_t n = std::min(count, storage_.chunk_samples - last_fill_);
            std::memcpy(_frames.back().get() + last_fill_, samples, n * sizeof(float));
            last_fill_ += n;
            total_ += n;
            samples += n;
            count -= n;
        }
        // Counted once per delivered block, however many chunks it touched.
        ++blocks_;
        low = spare_.size() < storage_.low_water_chunks;
    }
    // Later blocks that also find the spares low see the flag already set, so the semaphore is
    // released once per request. Doing this after the lock is dropped lets the helper take it at
    // once.
    if (low && !more_asked_.exchange(true)) {
        need_more_.release();
    }
}

int Recorder::_callback(const void* input,
                        void*,
                        unsigned long frames,
                        const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags flags,
                        void* self_ptr)
{
    // The object is the `this` pointer given to Pa_OpenStream, so the recorder must outlive its
    // stream.
    static_cast<Recorder*>(self_ptr)->_on_block(static_cast<const float*>(input), frames, flags);
    return paContinue;
}

void Recorder::_on_block(const float* samples, std::size_t frames, unsigned long flags)
{
    if (flags != 0) {
        // Rare; the block is still kept.
        char line[160] = "[audio] ";
        std::size_t length = 8;
        // One byte is held back for the newline added below.
        length += format_flags(flags, line + length, sizeof line - length - 1);
        line[length++] = '\n';
        std::fwrite(line, 1, length, stderr);
    }
    // A block without data is neither stored nor counted, and reports no level.
    if (!samples || frames == 0) {
        return;
    }
    _append(samples, frames);
    // The callback is optional, and calling an empty std::function would throw. Exceptions are
    // caught here because they must not unwind into PortAudio's C code.
    if (on_level) {
        try {
            on_level(block_level(std::span<const float>(samples, frames)));
        } catch (...) {
            // A failing level report costs that block's level only.
        }
    }
}

} // namespace tolvan::engine
