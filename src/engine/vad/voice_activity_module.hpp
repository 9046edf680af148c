#pragma once
// The voice-activity module as audio preparation and file transcription reach
// it (audio::VoiceActivity over the model session it owns).

#include "engine/audio/voice_activity.hpp"
#include "engine/vad/vad_config.hpp"
#include "engine/vad/vad_model.hpp"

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

    // The session load_model fills and the detections run on.
    VadSession& session() { return session_; }

private:
    VadSession session_;
};

audio::VoiceActivityConfig to_audio_config(const VadConfig& config);
VadConfig from_audio_config(const audio::VoiceActivityConfig& config);

}  // namespace brimvale::engine::vad
