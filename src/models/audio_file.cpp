/*
 * Decodes the whole file into interleaved floats, averages each frame's channels into one sample
 * and, if the rate differs from TARGET_RATE, runs the mono signal through one libsamplerate call.
 * Averaging comes first, so the costly conversion handles a single channel. Failures leave through
 * one helper that fills the optional message.
 */
#include "models/audio_file.h"

#include <cmath>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// libsndfile declares sf_wchar_open only when this is defined before its header, and that
// declaration needs the types from windows.h.
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#endif
#include <samplerate.h>
#include <sndfile.h>
#include <system_error>

namespace tolvan::models::audio_file {

std::optional<std::vector<float>> read_16k_mono(const std::filesystem::path& path, std::string* error)
{
    auto fail = [&](const std::string& message) -> std::optional<std::vector<float>> {
        if (error) {
            *error = message;
        }
        return std::nullopt;
    };
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return fail("no such file: " + path.string());
    }
    // libsndfile expects a zeroed format field when it opens a file for reading.
    SF_INFO info{};
#ifdef _WIN32
    SNDFILE* file = sf_wchar_open(path.c_str(), SFM_READ, &info);
#else
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
#endif
    if (!file) {
        // With no handle to ask, the null argument fetches the error of the failed open.
        return fail("cannot read " + path.string() + " as audio: " + sf_strerror(nullptr));
    }
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
        sf_close(file);
        return fail("cannot read " + path.string() + " as audio: no samples");
    }
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                   static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    if (got < 0) {
        return fail("cannot read the samples of " + path.string());
    }
    // Sized by the frames actually read, which may be fewer than the header announced. Frame i
    // starts at i * channels, so stereo frame 3 averages elements 6 and 7.
    std::vector<float> mono(static_cast<std::size_t>(got));
    for (sf_count_t i = 0; i < got; ++i) {
        double sum = 0.0;
        for (int c = 0; c < info.channels; ++c) {
            sum += interleaved[static_cast<std::size_t>(i * info.channels + c)];
        }
        mono[static_cast<std::size_t>(i)] = static_cast<float>(sum / info.channels);
    }
    // A file without samples yields an empty vector, not a failure.
    if (info.samplerate == TARGET_RATE || mono.empty()) {
        return mono;
    }
    const double ratio = static_cast<double>(TARGET_RATE) / info.samplerate;
    // 8000 samples at 8 kHz give ratio 2.0 and room for 16000 + 16 samples; the spare 16 absorb
    // rounding, and the resize below trims to what was produced.
    std::vector<float> out(static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) * ratio)) +
                           16);
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = static_cast<long>(mono.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio;
    if (int code = src_simple(&data, SRC_SINC_BEST_QUALITY, 1); code != 0) {
        return fail("cannot convert " + path.string() + " to 16 kHz: " + src_strerror(code));
    }
    out.resize(static_cast<std::size_t>(data.output_frames_gen));
    return out;
}

} // namespace tolvan::models::audio_file
