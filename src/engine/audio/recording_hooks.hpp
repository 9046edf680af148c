#pragma once
// What a recording needs from the subsystems around it that are built
// elsewhere: model residency of the engine core, profiles, the push-to-talk
// flag, the benchmark flag, mute and media pause, feedback cues, keep-warm
// and the live preview; a member of Services (services.hpp). Every member is
// required: start-up's wiring names each owner's call, tests build the record
// from fakes (tests/support/pipeline_fakes.hpp).

#include "app_error.hpp"
#include "engine/dictation/dictation.hpp"
#include "required_call.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::audio {

// Model residency (engine core).
struct ModelReadiness {
    // Whether the model the service needs is loaded (a cloud service needs none).
    RequiredCall<bool(const std::string& service)> service_model_loaded;
    // A model load holds the load guard of the pipeline's model backend
    // (ModelLoadGuard::in_progress).
    RequiredCall<bool()> load_in_progress;
    // Whole seconds of the running load; nothing when none runs.
    RequiredCall<std::optional<std::uint64_t>()> load_elapsed_secs;
    // Blocking; loads what the service needs, choosing the model and its load
    // options from the dictation's settings; reports nothing.
    RequiredCall<void(const std::string& service, const SettingsSnapshot& config)> reload_service_model;
    // The model's files are installed, found with the custom model path of
    // the dictation's settings.
    RequiredCall<bool(const std::string& model_id, const SettingsSnapshot& config)> model_files_installed;
};

// The kept audio of the last dictation, handed to a retry.
struct RetryJob {
    std::string service;
    std::shared_ptr<const std::vector<float>> samples;  // mono, 16000 Hz
    std::uint64_t generation = 0;
    float duration_secs = 0.0f;
    std::optional<std::int64_t> target_hwnd;
};

struct RecordingHooks {
    ModelReadiness models;
    // The push-to-talk poller's is-recording flag (HotkeyState::is_recording).
    RequiredCall<bool()> ptt_is_recording;
    // The running flag of the program's performance test state
    // (perf_test::BenchState::running).
    RequiredCall<bool()> benchmark_running;
    // Profiles: lays the profile that applies now over the settings for the
    // dictation that is starting (profiles::ProfileOverlay::begin_for_dictation
    // on the program's overlay); releasing the answer ends it. An empty
    // answer: no profile applies.
    RequiredCall<std::shared_ptr<void>()> begin_profile_override;
    // Mute and media pause, undone only for what this program did; the
    // start steps read their settings from the dictation's.
    RequiredCall<void(const SettingsSnapshot&)> mute_system_audio;
    RequiredCall<void()> unmute_system_audio;
    RequiredCall<void(const SettingsSnapshot&)> pause_media;
    RequiredCall<void()> resume_paused_media;
    // Feedback cues with the dictation's settings: the start cue checks its
    // own enabled setting, the stop cue's is checked by its caller.
    RequiredCall<void(const SettingsSnapshot&)> play_start_sound;
    RequiredCall<void(const SettingsSnapshot&)> play_stop_sound;
    // Keep-warm: stop it; and take the pre-roll heard so far (keep-warm
    // stops collecting), nothing when none is waiting.
    RequiredCall<void()> stop_keep_warm;
    RequiredCall<std::optional<PreRoll>()> take_keep_warm_preroll;
    // Arms the live preview of the dictation's recording when its own
    // conditions hold (model on the GPU, no preview running, no wizard), with
    // the dictation's settings.
    RequiredCall<void(const std::string& service, std::shared_ptr<Recording> recording,
                      const SettingsSnapshot& config)>
        arm_live_preview;
};

}  // namespace brimvale::engine::audio
