#pragma once
// Uses of the speech segments: trimming the silence before the first and
// after the last stretch of speech (`apply_vad`), and shortening pauses of
// more than 1.5 s between stretches of speech to their first 0.4 s
// (`remove_internal_silence`).
// Log target `brimvale_lib::engine::vad`.

#include "errors/app_error.hpp"
#include "engine/vad/speech_segments.hpp"
#include "engine/vad/vad_config.hpp"
#include "engine/vad/vad_model.hpp"

#include <optional>
#include <span>
#include <vector>

namespace brimvale::engine::vad {

inline constexpr std::uint64_t kTrimPreroll = 4'800;   // 0.3 s kept before the speech
inline constexpr std::uint64_t kLongPause = 24'000;    // 1.5 s
inline constexpr std::uint64_t kKeptPause = 6'400;     // 0.4 s

// The segments at least `min_speech_duration_ms` long.
std::vector<SpeechSegment> keep_long_segments(std::vector<SpeechSegment> segments,
                                              std::uint32_t min_speech_duration_ms);

// The samples kept around `segments` (non-empty) by the mode: Trim keeps 0.3 s
// before the first and nothing after the last; Pad keeps `padding_ms` on each
// side; both clipped to the audio.
std::vector<float> trim_to_segments(std::span<const float> samples, const std::vector<SpeechSegment>& segments,
                                    const VadConfig& config);

// The samples with every gap of more than 1.5 s between two segments cut to
// its first 0.4 s; nothing when no gap was that long or there are fewer than
// two segments.
std::optional<std::vector<float>> shorten_pauses(std::span<const float> samples,
                                                 const std::vector<SpeechSegment>& segments);

// `apply_vad` with the session of `vad` (VadSession::with_session): the
// trimmed samples, nothing when no speech was found, ModelLoad "VAD model not
// loaded" without a model. Continuous mode returns all samples without
// consulting the model.
AppResult<std::optional<std::vector<float>>> apply_vad(VadSession& vad, std::span<const float> samples,
                                                       const VadConfig& config);

// `remove_internal_silence` with the session of `vad`; nothing (no change)
// without a session, on a detection error or when nothing was long.
std::optional<std::vector<float>> remove_internal_silence(VadSession& vad, std::span<const float> samples,
                                                          float threshold, std::uint32_t min_speech_duration_ms);

}  // namespace brimvale::engine::vad
