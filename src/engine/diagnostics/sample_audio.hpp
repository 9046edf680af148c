#pragma once
// Audio decoding of the benchmark: raw 16-bit PCM and whole WAV files turned
// into the mono 16 kHz f32 samples the recognisers take.

#include "errors/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brimvale::engine::diagnostics {

// The rate every recogniser takes, in samples per second.
inline constexpr std::uint32_t kSampleRate = 16000;

// Interleaved little-endian 16-bit PCM in, one sample per complete frame out:
// the first channel of each `frame_bytes`-byte frame (the block alignment),
// scaled by 1/32768. An incomplete last frame is ignored; an empty range, or a
// frame too small to hold one sample, gives no samples.
std::vector<float> pcm16_first_channel_to_f32(std::span<const std::uint8_t> bytes, std::size_t frame_bytes);

struct SampleAudio {
    std::vector<float> samples;  // mono, kSampleRate
    float duration_sec = 0.0f;
};

// A whole WAV file (integer PCM of 8, 16, 24 or 32 bits, or 32-bit float) in,
// mono samples at 16 kHz out: integer samples scaled by 2^(bits-1), float
// samples as they are, channels averaged, other rates resampled by linear
// interpolation. Engine errors: "perf_test sample WAV header invalid: <why>"
// and "perf_test sample WAV decoded zero samples".
AppResult<SampleAudio> load_sample_wav(std::span<const std::uint8_t> wav);

}  // namespace brimvale::engine::diagnostics
