#pragma once
// Parakeet's normalised log-mel features: pre-emphasis, 256 zeros on each
// side, a 400-point symmetric Hann window at the start of each 512-point
// frame every 160 samples, power spectra, a Slaney mel filter bank with area
// normalisation, ln(v + 2^-24) and per-bin normalisation over time.

#include "engine/parakeet/recognizer_error.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimvale::engine::parakeet {

struct FeatureConfig {
    std::uint32_t sample_rate = 16000;
    std::uint32_t fft_size = 512;
    std::uint32_t window_length = 400;
    std::uint32_t hop_length = 160;
    std::uint32_t mel_bins = 128;
    float pre_emphasis = 0.97f;
};

inline constexpr std::uint32_t kTdtMelBins = 128;
inline constexpr std::uint32_t kCtcMelBins = 80;
inline constexpr std::uint32_t kAudioRate = 16000;

// Frames x mel_bins, row-major.
struct MelFeatures {
    std::size_t frames = 0;
    std::size_t bins = 0;
    std::vector<float> values;
};

// floor(L / hop) + 1 frames for L samples.
std::size_t parakeet_frame_count(std::size_t samples, const FeatureConfig& config);

// The Slaney filter bank, mel_bins rows of fft_size / 2 + 1 weights.
std::vector<float> slaney_filter_bank(const FeatureConfig& config);

// Bins x frames natural-log mel energies before the per-bin normalisation.
struct LogMel {
    std::size_t frames = 0;
    std::vector<float> values;  // [bins][frames]
};
tl::expected<LogMel, RecognizerError> log_mel_energies(std::vector<float> samples, const FeatureConfig& config);

tl::expected<MelFeatures, RecognizerError> compute_mel_features(std::vector<float> samples,
                                                                const FeatureConfig& config);

}  // namespace brimvale::engine::parakeet
