#pragma once
// The voice-activity settings, read from a settings snapshot (a dictation's
// own, or the settings of now) with their fall-backs and clamps.
// Log target `brimvale_lib::engine::vad`.

#include "settings/settings_snapshot.hpp"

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

// Reads the voice-activity settings. Out-of-range values
// are pulled back instead of refused, so a hand-edited settings file never
// stops a dictation: a threshold that is not finite becomes the default and
// any other is clamped to [0, 1]; the minimum speech length and the padding
// are capped (kMaxMinSpeechMs, kMaxPaddingMs); the provider is always the
// one that exists.
VadConfig read_vad_config(const SettingsSnapshot& settings);

}  // namespace brimvale::engine::vad
