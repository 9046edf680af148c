#pragma once
// The first step of the transcription pipeline: decides whether a stopped
// recording is worth transcribing (not empty, at least 0.3 s once prepared,
// loud enough for the energy gate), prepares it on the blocking pool, keeps
// it for a retry, starts saving it and hands it to the transcription task.
// Log target `brimvale_lib::engine::audio::transcription_pipeline`.

#include "app_error.hpp"
#include "engine/audio/dictation.hpp"
#include "engine/audio/preprocess.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brimvale::engine::audio {

// Energy window of the gate: 0.3 s at 16 kHz, moved by half its length.
inline constexpr std::size_t kEnergyWindow = 4800;
inline constexpr std::size_t kEnergyStep = 2400;
inline constexpr float kMinDurationSecs = 0.3f;
// The gate sits this far above the noise floor, and never above the cap.
inline constexpr float kEnergyGateMarginDb = 6.0f;
inline constexpr float kEnergyGateCapDb = -35.0f;
// The floor assumed while NOISE_FLOOR_DB holds 0.0 (never calibrated).
inline constexpr float kUnsetNoiseFloorDb = -50.0f;
// The level of audio that cannot be measured.
inline constexpr float kSilenceDb = -100.0f;

using SharedAudio = std::shared_ptr<const PreparedAudio>;
// The saved WAV file's path once the save has run, or nothing.
using PendingSave = std::shared_future<std::optional<std::filesystem::path>>;

// What the transcription task is started with.
struct TranscriptionTaskStart {
    std::string service;
    SharedAudio audio;
    // Not valid when the dictation's `save_recordings` was off.
    PendingSave saved_path;
    std::uint64_t generation = 0;
    float duration_secs = 0.0f;
    std::optional<std::int64_t> target_hwnd;
    // The dictation the run belongs to; the run reads its settings from it
    // and ends it when it lets go. Empty: the settings as they are now.
    DictationPtr dictation;
};

// What processing needs of the recording core and of the later pipeline
// stages. The process-wide implementation forwards to the recorder's state,
// NOISE_FLOOR_DB, the recorder's retry entry, `save_recording` and `run_transcription_task`.
class ProcessingHost {
public:
    virtual ~ProcessingHost() = default;
    // `transition_state_if(Processing, Idle)`: logs and keeps any other state.
    virtual void leave_processing() = 0;
    // NOISE_FLOOR_DB as stored; 0.0 means never set.
    virtual float noise_floor_db() = 0;
    // Under the retry entry's lock: replace the entry, or drop it.
    virtual void replace_retry_audio(std::optional<std::int64_t> target_hwnd, SharedAudio samples,
                                     float duration_secs) = 0;
    virtual void clear_retry_audio() = 0;
    // Starts `save_recording` on the blocking pool and returns its pending
    // result. Called only when the dictation's `save_recordings` (true when
    // missing) is on.
    virtual PendingSave start_save(SharedAudio audio) = 0;
    // Spawns `run_transcription_task` detached.
    virtual void spawn_transcription_task(TranscriptionTaskStart start) = 0;
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

// The loudest 0.3 s window's RMS in dB (-100 when nothing can be measured).
float recording_level_db(std::span<const float> samples);
// min(floor + 6, -35), the floor read as -50 while it is 0.0.
float energy_gate_threshold_db(float noise_floor_db);

// Runs on the caller's task, preparation included. The recogniser is the
// `service` of `dictation`'s snapshot (the settings now when it is empty). Answers {"status": "processing"} once the transcription task
// is spawned, {"status": "cancelled", "reason": "no_audio"|"too_short"|"silence"}
// for a dropped recording (state back to Idle, retry entry dropped), or the
// preparation's error (state back to Idle, retry entry kept). The energy gate
// judges the level as captured: gains added by the preparation are taken out
// before the comparison.
AppResult<nlohmann::json> process_recording(std::optional<std::int64_t> target_hwnd, std::vector<float> samples,
                                            std::uint64_t generation, std::uint32_t sample_rate,
                                            ProcessingHost& host, DictationPtr dictation = nullptr);

}  // namespace brimvale::engine::audio
