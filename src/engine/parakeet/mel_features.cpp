/*
 * Turns audio samples into one row of normalised log-mel values per frame. compute_mel_features
 * passes its samples to log_mel_energies, which filters, pads and windows them, runs one FFT per
 * frame and weighs the power spectra with slaney_filter_bank. The energies come back band by band,
 * are normalised over time and end up frame by frame. The FFTW plan and its buffer belong to a
 * single call; planning and clean-up go through with_fftw_planner.
 */
#include "engine/parakeet/mel_features.hpp"

#include "engine/fftw_planner.hpp"

#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace brimvale::engine::parakeet {
namespace {

// Slaney's scale: linear below 1 kHz (200/3 Hz per mel), logarithmic above.
constexpr double kHzPerMel = 200.0 / 3.0;
constexpr double kBreakHz = 1000.0;
constexpr double kBreakMel = kBreakHz / kHzPerMel;  // 14.999999999999998
constexpr double kLogStep = 0.06875177742094912;    // ln(6.4) / 27
constexpr float kLogGuard = 5.9604645e-8f;          // 2^-24
constexpr float kStdGuard = 1e-5f;
constexpr float kTwoPi = 6.2831855f;

// The two branches meet at kBreakMel, and mel_to_hz is the inverse: 500 Hz is 7.5 mel, 8000 Hz is
// 15 + ln(8) / 0.06875, about 45.25 mel.
double hz_to_mel(double f) { return f < kBreakHz ? f / kHzPerMel : kBreakMel + std::log(f / kBreakHz) / kLogStep; }
double mel_to_hz(double m) { return m < kBreakMel ? m * kHzPerMel : kBreakHz * std::exp((m - kBreakMel) * kLogStep); }

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

// Owns a plan and the buffer it was made for. Only FFTW's execute calls may run concurrently
// without a lock, so the destructor works inside with_fftw_planner; the explicit reset keeps the
// buffer's release in there too, after the plan that points at it is gone.
struct Plan {
    fftwf_plan plan = nullptr;
    std::unique_ptr<fftwf_complex, FftwFree> buffer;
    ~Plan() {
        with_fftw_planner([this] {
            if (plan) fftwf_destroy_plan(plan);
            buffer.reset();
        });
    }
};

}  // namespace

// At least 1, even for no samples; 16000 samples with a hop of 160 give 101.
std::size_t parakeet_frame_count(std::size_t samples, const FeatureConfig& config) {
    return samples / config.hop_length + 1;
}

std::vector<float> slaney_filter_bank(const FeatureConfig& config) {
    const std::size_t bins = config.fft_size / 2 + 1;
    const std::size_t bands = config.mel_bins;
    const double top = hz_to_mel(config.sample_rate / 2.0);
    std::vector<double> edges(bands + 2);
    for (std::size_t l = 0; l < edges.size(); ++l) {
        // Edges are evenly spaced in mel, and band i spans edges i to i + 2. With 128 bands up to
        // 8000 Hz the step is 45.25 / 129 = 0.351 mel, about 23.4 Hz in the linear part.
        edges[l] = mel_to_hz(static_cast<double>(l) * top / static_cast<double>(bands + 1));
    }
    std::vector<float> bank(bands * bins, 0.0f);
    for (std::size_t i = 0; i < bands; ++i) {
        // A peak of 2 / base gives each triangle an area of 1 over Hz: a base of 46.8 Hz peaks at
        // about 0.043.
        const double norm = 2.0 / (edges[i + 2] - edges[i]);
        for (std::size_t k = 0; k < bins; ++k) {
            const double freq = static_cast<double>(k) * config.sample_rate / config.fft_size;
            const double lower = (freq - edges[i]) / (edges[i + 1] - edges[i]);
            const double upper = (edges[i + 2] - freq) / (edges[i + 2] - edges[i + 1]);
            // lower is 0 / 0 when two edges coincide on the bin's frequency. std::min would pass
            // that NaN on and std::max would turn it into 0, so the falling side decides alone.
            const double w = std::isnan(lower) ? upper : std::min(lower, upper);
            bank[i * bins + k] = static_cast<float>(std::max(0.0, w) * norm);
        }
    }
    return bank;
}

tl::expected<LogMel, RecognizerError> log_mel_energies(std::vector<float> samples, const FeatureConfig& config) {
    if (config.sample_rate != kAudioRate) {
        return tl::unexpected(RecognizerError::audio(fmt::format(
            "Audio sample rate {} doesn't match expected {}. Please resample your audio first.", kAudioRate,
            config.sample_rate)));
    }
    const std::size_t n = samples.size();
    const std::size_t fft = config.fft_size;
    const std::size_t half = fft / 2;
    const std::size_t bins = half + 1;
    const std::size_t window_len = config.window_length;
    const std::size_t hop = config.hop_length;

    // Pre-emphasis from the back, so each step still sees the unfiltered sample.
    for (std::size_t k = n; k-- > 1;) samples[k] -= config.pre_emphasis * samples[k - 1];
    // The padding leaves the last frame a full FFT length: 16000 samples become 16512 values, and
    // frame 100 begins at 16000 with 512 left.
    std::vector<float> padded(n + 2 * half, 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin() + static_cast<std::ptrdiff_t>(half));
    samples = {};

    std::vector<float> window(window_len);
    // Dividing by length - 1 makes the window symmetric, with both ends at about 0.
    const float denominator = static_cast<float>(window_len) + -1.0f;
    for (std::size_t j = 0; j < window_len; ++j) {
        window[j] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(j) / denominator);
    }

    const std::size_t frames = parakeet_frame_count(n, config);
    Plan plan;
    with_fftw_planner([&] {
        // The plan works in place and is tied to this buffer, so one plan serves all frames as
        // each is copied in.
        plan.buffer.reset(fftwf_alloc_complex(fft));
        plan.plan = fftwf_plan_dft_1d(static_cast<int>(fft), plan.buffer.get(), plan.buffer.get(), FFTW_FORWARD,
                                      FFTW_ESTIMATE);
    });
    if (!plan.plan) return tl::unexpected(RecognizerError::audio("FFT planning failed"));

    // power: bins x frames.
    std::vector<float> power(bins * frames);
    fftwf_complex* buf = plan.buffer.get();
    for (std::size_t s = 0; s < frames; ++s) {
        const std::size_t begin = s * hop;
        const std::size_t take = std::min(window_len, padded.size() - begin);
        // The last transform left its output here, so all entries are rewritten; those past the
        // window, 400 to 511, become zeros.
        for (std::size_t j = 0; j < fft; ++j) {
            buf[j][0] = j < take ? padded[begin + j] * window[j] : 0.0f;
            buf[j][1] = 0.0f;
        }
        fftwf_execute(plan.plan);
        // Real input has a mirrored spectrum, so bins 0 to 256 carry all of it.
        for (std::size_t k = 0; k < bins; ++k) {
            const float magnitude = std::hypot(buf[k][0], buf[k][1]);
            power[k * frames + s] = magnitude * magnitude;
        }
    }

    const std::vector<float> bank = slaney_filter_bank(config);
    const std::size_t bands = config.mel_bins;
    LogMel mel;
    mel.frames = frames;
    mel.values.assign(bands * frames, 0.0f);
    for (std::size_t b = 0; b < bands; ++b) {
        float* row = mel.values.data() + b * frames;
        const float* w = bank.data() + b * bins;
        for (std::size_t k = 0; k < bins; ++k) {
            if (w[k] == 0.0f) continue;
            const float* p = power.data() + k * frames;
            for (std::size_t s = 0; s < frames; ++s) row[s] += w[k] * p[s];
        }
        // The guard keeps silence finite: an energy of 0 becomes ln(2^-24), about -16.64.
        for (std::size_t s = 0; s < frames; ++s) row[s] = std::log(row[s] + kLogGuard);
    }
    return mel;
}

tl::expected<MelFeatures, RecognizerError> compute_mel_features(std::vector<float> samples,
                                                                const FeatureConfig& config) {
    auto mel = log_mel_energies(std::move(samples), config);
    if (!mel) return tl::unexpected(mel.error());
    const std::size_t frames = mel->frames;
    const std::size_t bands = config.mel_bins;
    MelFeatures out;
    out.frames = frames;
    out.bins = bands;
    out.values.assign(frames * bands, 0.0f);
    // Each band is normalised on its own, with the n - 1 form of the deviation: log energies 1 and
    // 3 have mean 2 and deviation 1.414, giving about -0.707 and 0.707.
    for (std::size_t b = 0; b < bands; ++b) {
        const float* row = mel->values.data() + b * frames;
        double sum = 0.0;
        for (std::size_t s = 0; s < frames; ++s) sum += row[s];
        const float mean = static_cast<float>(sum / static_cast<double>(frames));
        double squares = 0.0;
        for (std::size_t s = 0; s < frames; ++s) squares += static_cast<double>(row[s] - mean) * (row[s] - mean);
        // A single frame has no spread: its values become 0 rather than NaN.
        const float stddev = frames > 1 ? static_cast<float>(std::sqrt(squares / static_cast<double>(frames - 1))) : 0.0f;
        // The index turns [band][frame] into [frame][band]. The guard avoids a division by zero
        // for a band that stays constant.
        for (std::size_t s = 0; s < frames; ++s) out.values[s * bands + b] = (row[s] - mean) / (stddev + kStdGuard);
    }
    return out;
}

}  // namespace brimvale::engine::parakeet
