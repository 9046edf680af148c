#pragma once
// The voice-activity module as audio preparation and file transcription reach
// it (audio::VoiceActivity over vad::with_vad_session).

#include "engine/audio/voice_activity.hpp"
#include "engine/vad/vad_config.hpp"

namespace brimvale::engine::vad {

class VoiceActivityModule final : public audio::VoiceActivity {
public:
    audio::VoiceActivityConfig read_config(const SettingsSnapshot& settings) override;
    bool model_loaded() override;
    AppResult<void> load_model() override;
    AppResult<std::optional<std::vector<float>>> apply_vad(const std::vector<float>& samples,
                                                           const audio::VoiceActivityConfig& config) override;
    std::optional<std::vector<float>> remove_internal_silence(const std::vector<float>& samples, float threshold,
                                                              std::uint32_t min_speech_duration_ms) override;
};

audio::VoiceActivityConfig to_audio_config(const VadConfig& config);
VadConfig from_audio_config(const audio::VoiceActivityConfig& config);

// The program's module (one for the process; it keeps no state of its own
// beyond the model's session).
VoiceActivityModule& voice_activity_module();

}  // namespace brimvale::engine::vad
