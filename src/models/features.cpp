#include "models/features.h"

#include <cmath>
#include <complex>
#include <kissfft.hh>

namespace tolvan::models::features {

namespace {

constexpr int BINS = N_FFT / 2 + 1;

// Slaney's mel scale (librosa's default): linear below 1 kHz, logarithmic above.
double hz_to_mel(double hz)
{
    constexpr double f_sp = 200.0 / 3.0;
    constexpr double min_log_hz = 1000.0;
    const double min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return hz >= min_log_hz ? min_log_mel + std::log(hz / min_log_hz) / logstep : hz / f_sp;
}

double mel_to_hz(double mel)
{
    constexpr double f_sp = 200.0 / 3.0;
    constexpr double min_log_hz = 1000.0;
    const double min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return mel >= min_log_mel ? min_log_hz * std::exp(logstep * (mel - min_log_mel)) : f_sp * mel;
}

} // namespace

LogMel::LogMel(int mels)
    : mels_(mels)
    , window_(N_FFT, 0.0)
    , filters_(static_cast<std::size_t>(BINS) * mels, 0.0)
{
    const int offset = (N_FFT - WIN_LENGTH) / 2;
    const double pi = std::acos(-1.0);
    for (int n = 0; n < WIN_LENGTH; ++n) {
        window_[offset + n] = 0.5 - 0.5 * std::cos(2.0 * pi * n / (WIN_LENGTH - 1));
    }

    // Filter m rises from edge m to m + 1 and falls to m + 2, scaled to unit area.
    std::vector<double> edges(mels + 2);
    const double top = hz_to_mel(SAMPLE_RATE / 2.0);
    for (int i = 0; i < mels + 2; ++i) {
        edges[i] = mel_to_hz(top * i / (mels + 1));
    }
    first_bin_.assign(mels, BINS);
    end_bin_.assign(mels, 0);
    for (int m = 0; m < mels; ++m) {
        const double lower_width = edges[m + 1] - edges[m];
        const double upper_width = edges[m + 2] - edges[m + 1];
        const double norm = 2.0 / (edges[m + 2] - edges[m]);
        for (int k = 0; k < BINS; ++k) {
            const double f = static_cast<double>(k) * SAMPLE_RATE / N_FFT;
            const double rising = (f - edges[m]) / lower_width;
            const double falling = (edges[m + 2] - f) / upper_width;
            const double w = std::max(0.0, std::min(rising, falling)) * norm;
            filters_[static_cast<std::size_t>(k) * mels + m] = w;
            if (w > 0.0) {
                first_bin_[m] = std::min(first_bin_[m], k);
                end_bin_[m] = k + 1;
            }
        }
    }
}

Features LogMel::compute(std::span<const float> samples) const
{
    const auto n = static_cast<std::int64_t>(samples.size());
    Features out;
    out.mels = mels_;
    out.frames = n / HOP_LENGTH + 1;
    out.length = n / HOP_LENGTH;
    out.data.assign(static_cast<std::size_t>(out.frames) * mels_, 0.0f);

    // Pre-emphasised signal with N_FFT / 2 zeros on each side.
    const int pad = N_FFT / 2;
    // Double precision throughout: quiet bins sit close to the log guard, where
    // the normalisation magnifies rounding errors of a float FFT.
    std::vector<double> padded(static_cast<std::size_t>(n + 2 * pad), 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
        padded[pad + i] = i == 0 ? samples[0] : samples[i] - PREEMPHASIS * samples[i - 1];
    }

    // A complex FFT of half the size transforms the real frame.
    const kissfft<double> fft(N_FFT / 2, false);
    std::vector<double> frame(N_FFT);
    std::vector<std::complex<double>> spectrum(N_FFT / 2);
    std::vector<double> power(BINS);
    // log-mel of the valid frames, [frames, mels] while computing.
    std::vector<double> logmel(static_cast<std::size_t>(out.length) * mels_);
    for (std::int64_t t = 0; t < out.length; ++t) {
        const double* src = padded.data() + t * HOP_LENGTH;
        for (int i = 0; i < N_FFT; ++i) {
            frame[i] = src[i] * window_[i];
        }
        fft.transform_real(frame.data(), spectrum.data());
        // spectrum[0] carries the DC value and the Nyquist value.
        power[0] = spectrum[0].real() * spectrum[0].real();
        power[BINS - 1] = spectrum[0].imag() * spectrum[0].imag();
        for (int k = 1; k < BINS - 1; ++k) {
            power[k] = std::norm(spectrum[k]);
        }
        double* row = logmel.data() + t * mels_;
        for (int m = 0; m < mels_; ++m) {
            double energy = 0.0;
            for (int k = first_bin_[m]; k < end_bin_[m]; ++k) {
                energy += power[k] * filters_[static_cast<std::size_t>(k) * mels_ + m];
            }
            row[m] = std::log(energy + LOG_GUARD);
        }
    }

    if (out.length < 2) {
        return out; // one frame has no spread: the features stay 0
    }
    for (int m = 0; m < mels_; ++m) {
        double sum = 0.0;
        for (std::int64_t t = 0; t < out.length; ++t) {
            sum += logmel[t * mels_ + m];
        }
        const double mean = sum / static_cast<double>(out.length);
        double squares = 0.0;
        for (std::int64_t t = 0; t < out.length; ++t) {
            const double d = logmel[t * mels_ + m] - mean;
            squares += d * d;
        }
        const double scale = 1.0 / (std::sqrt(squares / static_cast<double>(out.length - 1)) + NORM_EPSILON);
        float* dst = out.data.data() + static_cast<std::size_t>(m) * out.frames;
        for (std::int64_t t = 0; t < out.length; ++t) {
            dst[t] = static_cast<float>((logmel[t * mels_ + m] - mean) * scale);
        }
    }
    return out;
}

} // namespace tolvan::models::features
