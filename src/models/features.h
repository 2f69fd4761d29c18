#pragma once
// Log-mel features of 16 kHz mono audio, as the Parakeet/NeMo preprocessor
// computes them (the current NeMo behaviour):
//   pre-emphasis 0.97 (y[0] = x[0]); zero padding of n_fft/2 on both sides;
//   frames every 160 samples, 512-point FFT of a symmetric 400-sample Hann
//   window centred in 512; power spectrum; Slaney mel filterbank (0..8 kHz,
//   Slaney area normalisation); ln(energy + 2^-24); then per mel bin over the
//   L = N / 160 valid frames: (x - mean) / (unbiased std + 1e-5); frames from L
//   on are 0.
//
// Thread use: compute() is const and may run on several threads at once.

#include <cstdint>
#include <span>
#include <vector>

namespace tolvan::models::features {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int N_FFT = 512;
inline constexpr int WIN_LENGTH = 400;
inline constexpr int HOP_LENGTH = 160;
inline constexpr double PREEMPHASIS = 0.97;
inline constexpr double LOG_GUARD = 1.0 / (1 << 24);
inline constexpr double NORM_EPSILON = 1e-5;

struct Features
{
    int mels = 0;
    std::int64_t frames = 0; // T = N / 160 + 1 columns
    std::int64_t length = 0; // L = N / 160 valid frames
    // [mels, frames], channels first (the encoder's "audio_signal" layout).
    std::vector<float> data;
};

class LogMel
{
public:
    explicit LogMel(int mels = 128);

    Features compute(std::span<const float> samples) const;

    int mels() const { return mels_; }
    // [N_FFT / 2 + 1, mels] filter weights, row per FFT bin.
    const std::vector<double>& filterbank() const { return filters_; }

private:
    int mels_;
    std::vector<double> window_;  // N_FFT values
    std::vector<double> filters_; // (N_FFT / 2 + 1) * mels
    // Per mel bin, the first and one-past-last FFT bin with a non-zero weight.
    std::vector<int> first_bin_, end_bin_;
};

} // namespace tolvan::models::features
