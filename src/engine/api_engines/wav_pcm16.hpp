#pragma once
// The in-memory WAV file of a cloud upload (mono 16-bit PCM at 16000 Hz after
// the canonical RIFF header), and the bare samples for a service that takes
// raw PCM instead of a file.

#include "app_error.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace brimvale::engine::api_engines {

inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::uint32_t kUploadSampleRate = 16000;

// Each sample is clamped to [-1, 1], scaled by 32767 and truncated toward
// zero (1.0 → 32767, -1.0 → -32767, NaN → 0). The bytes are held in a string.
AppResult<std::string> encode_wav_pcm16(std::span<const float> samples);

// The bytes after the header when `wav` is longer than it, else `wav` unchanged.
std::string strip_wav_header(std::string wav);

}  // namespace brimvale::engine::api_engines
