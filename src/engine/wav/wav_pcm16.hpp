#pragma once
// The in-memory WAV file of a cloud upload (mono 16-bit PCM at 16000 Hz after
// the canonical RIFF header), and the bare samples for a service that takes
// raw PCM instead of a file.

#include "errors/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace brimvale::engine::wav {

inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::uint32_t kUploadSampleRate = 16000;

// Each sample is clamped to [-1, 1], scaled by 32767 and truncated toward
// zero (1.0 → 32767, -1.0 → -32767, NaN → 0). The bytes are held in a string.
AppResult<std::string> encode_wav_pcm16(std::span<const float> samples);

// The layout of a 16-bit PCM WAV file of any rate and channel count.
struct Pcm16WavLayout {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = kUploadSampleRate;
    // When not empty: a LIST/INFO chunk naming the writing software (ISFT)
    // between the "fmt " and "data" chunks.
    std::string software_tag;
};

// A whole WAV file of `interleaved` frames, samples converted as by
// encode_wav_pcm16; a trailing partial frame is dropped.
std::string encode_pcm16_wav(std::span<const float> interleaved, const Pcm16WavLayout& layout);

// The bytes after the header when `wav` is longer than it, else `wav` unchanged.
std::string strip_wav_header(std::string wav);

}  // namespace brimvale::engine::wav
