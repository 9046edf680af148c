#pragma once
// The first stage of a stopped dictation: decides whether its recording is
// worth recognising (not empty, at least 0.3 s once prepared, loud enough for
// the energy gate), prepares it for the recognisers, keeps it for a retry and
// starts saving it. The dictation's top spawns the recognition with what it
// answers.
// Log target `brimvale_lib::engine::audio::transcription_pipeline`.

#include "errors/app_error.hpp"
#include "app/events.hpp"
#include "required_call.hpp"
#include "dictation_value/dictation.hpp"
#include "engine/audio/preprocess.hpp"
#include "engine/history_save/recording_io.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brimvale::engine::audio {
class Recorder;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::preparation {

// Energy window of the gate: 0.3 s at 16 kHz, moved by half its length.
inline constexpr std::size_t kEnergyWindow = 4800;
inline constexpr std::size_t kEnergyStep = 2400;
inline constexpr float kMinDurationSecs = 0.3f;
// The gate sits this far above the noise floor, and never above the cap.
inline constexpr float kEnergyGateMarginDb = 6.0f;
inline constexpr float kEnergyGateCapDb = -35.0f;
// The floor assumed while the recorder's stored noise floor is 0.0 (never
// calibrated).
inline constexpr float kUnsetNoiseFloorDb = -50.0f;
// The level of audio that cannot be measured.
inline constexpr float kSilenceDb = -100.0f;

using history_save::PendingSave;
using audio::SharedAudio;

// A recording prepared to be recognised: its audio at 16 kHz, its WAV save
// and its length.
struct PreparedForRecognition {
    SharedAudio audio;
    // Not valid when the dictation's `save_recordings` was off.
    history_save::PendingSave saved_path;
    float duration_secs = 0.0f;
};

// What the processing of a stopped recording answers: the recording goes on
// to be recognised, or it was dropped for `reason` ("no_audio", "too_short",
// "silence"). The stop answers it as its own (dictation::RecordingAnswer).
struct ProcessingAnswer {
    enum class Status { Processing, Cancelled };
    Status status = Status::Processing;
    std::string reason;

    friend bool operator==(const ProcessingAnswer&, const ProcessingAnswer&) = default;
};

// What the preparation of a stopped recording ends with: the answer of the
// stop, and the prepared recording when it is to be recognised.
struct Preparation {
    AppResult<ProcessingAnswer> answer;
    std::optional<PreparedForRecognition> task;
};

// What the preparation works with, each member outliving it: the recorder
// whose state and retry entry it moves and whose stored noise floor the
// energy gate reads; the converter cache it resamples with; the
// voice-activity module that trims silence (null: unavailable, so a
// configured trimming is skipped with its warning); the WAV save of a
// recording to be recognised; and where its events go.
struct AudioPrep {
    audio::Recorder& recorder;
    audio::ResamplerCache& resamplers;
    audio::VoiceActivity* voice_activity;
    const RequiredCall<history_save::PendingSave(SharedAudio)>& start_save;
    Events& events;
};

// The loudest 0.3 s window's RMS in dB (-100 when nothing can be measured).
float recording_level_db(std::span<const float> samples);
// min(floor + 6, -35), the floor read as -50 while it is 0.0.
float energy_gate_threshold_db(float noise_floor_db);

// Runs on the caller's task, with the settings of `dictation`. Answers Processing with the task to start, Cancelled with the reason
// "no_audio", "too_short" or "silence" for a
// dropped recording (the recorder's state back to Idle, its retry entry
// dropped), or the preparation's error (state back to Idle, retry entry
// kept). The energy gate judges the level as captured: gains added by the
// preparation are taken out before the comparison. A recording to be
// recognised replaces the retry entry and starts its WAV save (when the
// dictation's `save_recordings`, true when missing, is on).
Preparation prepare_recording(const AudioPrep& prep, const dictation_value::Dictation& dictation, dictation_value::Samples audio);

}  // namespace brimvale::engine::preparation
