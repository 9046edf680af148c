#pragma once
// GigaAM's own log-mel front end: 320-sample frames (20 ms) every 160 samples
// (10 ms) with no padding, a periodic Hann window, a 320-point FFT, 64
// triangular HTK-mel filters over bins 0..160 and ln(max(v, 1e-10)).
// Log target `brimvale_lib::engine::gigaam::inference`.

#include <cstddef>
#include <span>
#include <vector>

namespace brimvale::engine::gigaam {

inline constexpr std::size_t kMelWindow = 320;
inline constexpr std::size_t kMelHop = 160;
inline constexpr std::size_t kMelBands = 64;
inline constexpr std::size_t kMelBins = kMelWindow / 2 + 1;  // 161
inline constexpr float kMelLogFloor = 1e-10f;

// (n - 320) / 160 + 1 for n >= 320, else 0.
std::size_t gigaam_frame_count(std::size_t samples);

// The filter bank as 64 rows of 161 weights.
const std::vector<float>& gigaam_filter_bank();

struct GigaamFeatures {
    std::size_t frames = 0;
    // [64][frames]: each band's frames in time order, the model's layout.
    std::vector<float> values;
};

// The features of a clip (no frames for fewer than 320 samples). Logs DEBUG
// "GigaAM mel: <frames> frames x 64 mels". Thread-safe.
GigaamFeatures compute_gigaam_features(std::span<const float> samples);

}  // namespace brimvale::engine::gigaam
