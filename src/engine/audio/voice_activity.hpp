#pragma once
// What audio preparation needs of the voice-activity module: its settings,
// its model, the trimming of silence around speech and the shortening of long
// pauses. The dictation pipeline's collaborators hold the module
// (Services::voice_activity); without one, preparation treats voice activity
// as unavailable (a configured trimming is skipped with a warning, never an
// error).

#include "errors/app_error.hpp"
#include "settings/settings_snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brimvale::engine::audio {

struct VoiceActivityConfig {
    bool enabled = false;      // `vad_enabled`
    bool continuous = false;   // `vad_mode` == "continuous"
    float threshold = 0.24f;
    std::uint32_t min_speech_duration_ms = 100;
    bool pad = false;          // `vad_mode` == "pad"
    std::uint32_t padding_ms = 500;
};

class VoiceActivity {
public:
    virtual ~VoiceActivity() = default;
    // The module's settings as `settings` holds them (a dictation's own).
    virtual VoiceActivityConfig read_config(const SettingsSnapshot& settings) = 0;
    virtual bool model_loaded() = 0;
    virtual AppResult<void> load_model() = 0;
    // The trimmed samples; nothing when no speech was found.
    virtual AppResult<std::optional<std::vector<float>>> apply_vad(const std::vector<float>& samples,
                                                                   const VoiceActivityConfig& config) = 0;
    // Shorter samples, or nothing when nothing changed or detection failed.
    virtual std::optional<std::vector<float>> remove_internal_silence(const std::vector<float>& samples,
                                                                      float threshold,
                                                                      std::uint32_t min_speech_duration_ms) = 0;
};

struct ReadyVoiceActivity {
    VoiceActivity* module;  // the one given, never null
    VoiceActivityConfig config;
};

// The first part of every silence trimming: reads the settings (from
// `module`, or only `vad_enabled` when it is null) and loads the model when
// it is not loaded yet. Nothing when trimming is off, or when it is on but
// there is no module or its model fails to load; those two log the warning
// "VAD model failed to load, skipping silence trimming: {reason}" under
// `log_target`.
std::optional<ReadyVoiceActivity> ready_voice_activity(VoiceActivity* module, std::string_view log_target,
                                                       const SettingsSnapshot& settings);

}  // namespace brimvale::engine::audio
