#pragma once
// What a recording needs from the subsystems around it that are built
// elsewhere: model residency of the engine core, profiles, the push-to-talk
// flag, the benchmark flag, mute and media pause, feedback cues, keep-warm
// and the live preview; a member of Services (services.hpp). Start-up's
// wiring fills the members whose owners exist, tests fill them with fakes,
// and an empty member has the neutral behaviour documented beside it.

#include "app_error.hpp"
#include "engine/dictation/dictation.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::audio {

// Model residency (engine core).
struct ModelReadiness {
    // Empty: true for "openai", "yandex" and "remote-server", false otherwise.
    std::function<bool(const std::string& service)> service_model_loaded;
    // engine::model_load_in_progress(). Empty: false.
    std::function<bool()> load_in_progress;
    // Whole seconds of the running load. Empty: nothing.
    std::function<std::optional<std::uint64_t>()> load_elapsed_secs;
    // Blocking; loads what the service needs, reports nothing. Empty: no-op.
    std::function<void(const std::string& service)> reload_service_model;
    // The model's files are installed. Empty: false.
    std::function<bool(const std::string& model_id)> model_files_installed;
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
    // hotkeys::is_recording(), the push-to-talk poller's flag. Empty: false.
    std::function<bool()> ptt_is_recording;
    // perf_test::bench_running(). Empty: false.
    std::function<bool()> benchmark_running;
    // Profiles: lays the profile that applies now over the settings for the
    // dictation that is starting; releasing the answer ends it. Empty (or an
    // empty answer): no profile.
    std::function<std::shared_ptr<void>()> begin_profile_override;
    // Mute and media pause, undone only for what this program did; the
    // start steps read their settings from the dictation's. Empty: nothing.
    std::function<void(const SettingsSnapshot&)> mute_system_audio;
    std::function<void()> unmute_system_audio;
    std::function<void(const SettingsSnapshot&)> pause_media;
    std::function<void()> resume_paused_media;
    // Feedback cues with the dictation's settings: the start cue checks its
    // own enabled setting, the stop cue's is checked by its caller. Empty: silent.
    std::function<void(const SettingsSnapshot&)> play_start_sound;
    std::function<void(const SettingsSnapshot&)> play_stop_sound;
    // Keep-warm: stop it; and take the pre-roll heard so far (keep-warm
    // stops collecting), nothing when none is waiting. Empty: nothing.
    std::function<void()> stop_keep_warm;
    std::function<std::optional<PreRoll>()> take_keep_warm_preroll;
    // Arms the live preview of the dictation's recording when its own
    // conditions hold (model on the GPU, no preview running, no wizard), with
    // the dictation's settings. Empty: no preview.
    std::function<void(const std::string& service, std::shared_ptr<Recording> recording,
                       const SettingsSnapshot& config)>
        arm_live_preview;
};

}  // namespace brimvale::engine::audio
