#pragma once
// Preparation of a stopped recording for the recognisers: resampling to
// 16 kHz, DC removal, optional automatic gain, optional silence trimming and
// pause removal with the voice-activity model, optional peak normalisation.
// Settings are read when each step runs. Log target
// `brimvale_lib::engine::audio::transcription_pipeline`.

#include "errors/app_error.hpp"
#include "settings/settings_snapshot.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace brimvale::engine::audio {
class ResamplerCache;
class VoiceActivity;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::audio {

// Mono f32 at 16000 Hz, after preparation.
using PreparedAudio = std::vector<float>;
// Prepared audio shared by the steps that read it after the preparation
// (recognition, the WAV save, the retry entry).
using SharedAudio = std::shared_ptr<const PreparedAudio>;

// 1e-9: a mean this small is no DC offset worth a pass over the samples.
inline constexpr double kDcThreshold = 1e-9;
inline constexpr float kAgcTargetRms = 0.08f;
inline constexpr float kAgcFloorRms = 0.0008f;
inline constexpr float kAgcMaxGain = 10.0f;
inline constexpr float kPeakTarget = 0.97f;
inline constexpr float kPeakFloor = 0.001f;
inline constexpr float kPeakMaxGain = 10.0f;
inline constexpr float kPeakGainTolerance = 0.001f;

struct PreparedRecording {
    PreparedAudio audio;
    // The product of the gains the gain steps multiplied the audio by (1 when
    // neither changed it). Dividing a level of `audio` by it gives the level
    // as captured, which is what the energy gate must judge.
    float applied_gain = 1.0f;
};

// Runs every step in order. The only error is Engine "Resample failed: {}";
// voice-activity failures are logged (trimming) or silent (pause removal) and
// leave the audio as it was. Blocking. The resampling converts with
// `resamplers`' converter (the pipeline's, Services::resamplers); the
// switches are read from `config` (the dictation's settings); the trimming
// is `voice_activity`'s (null: voice activity unavailable).
AppResult<PreparedRecording> preprocess_recording(ResamplerCache& resamplers, std::vector<float> samples,
                                                  std::uint32_t sample_rate, VoiceActivity* voice_activity,
                                                  const SettingsSnapshot& config);

// Removes the DC offset always, then raises quiet audio towards RMS 0.08 when
// `agc_enabled` (gain at most 10, samples clamped to [-1, 1]). Returns the
// gain applied (1 when none).
float apply_agc(std::vector<float>& samples, const SettingsSnapshot& config);

// When `normalize_enabled`: scales the peak to 0.97 (gain at most 10, clamped
// to [-1, 1]); a peak below 0.001 or a gain within 0.001 of 1 changes nothing.
// Returns the gain applied (1 when none).
float normalize_peak(std::vector<float>& samples, const SettingsSnapshot& config);

}  // namespace brimvale::engine::audio
