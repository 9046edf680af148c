#pragma once
// The voice-activity settings, read from the settings cache with their
// fall-backs and clamps.
// Log target `brimvale_lib::engine::vad`.

#include <cstdint>

namespace brimvale::engine::vad {

enum class VadMode : std::uint8_t { Trim = 0, Pad = 1, Continuous = 2 };

inline constexpr float kDefaultVadThreshold = 0.24f;
inline constexpr std::uint32_t kDefaultMinSpeechMs = 100;
inline constexpr std::uint32_t kMaxMinSpeechMs = 30'000;
inline constexpr std::uint32_t kDefaultPaddingMs = 500;
inline constexpr std::uint32_t kMaxPaddingMs = 10'000;

struct VadConfig {
    float threshold = kDefaultVadThreshold;
    std::uint32_t min_speech_duration_ms = kDefaultMinSpeechMs;
    std::uint32_t padding_ms = kDefaultPaddingMs;
    VadMode mode = VadMode::Trim;
    bool enabled = false;
};

// `vad_provider` (only "sherpa" exists), `vad_mode`, `vad_threshold` (not
// finite: 0.24; else clamped to [0, 1]), `vad_enabled`,
// `vad_min_speech_duration_ms` (at most 30,000), `vad_padding_ms` (at most
// 10,000).
VadConfig read_vad_config();

}  // namespace brimvale::engine::vad
