#pragma once
// Plugs the ONNX recognisers and the voice-activity model into the model
// backend that model residency reaches: the Whisper members as before, plus
// the GigaAM and Parakeet slots it owns, folder lookups, checks and loaders,
// and the voice-activity module whose session the pre-load fills and the
// audio preparation detects with. (The start-up wiring names the dictation's
// dispatch over gigaam::transcribe_gigaam and parakeet::transcribe_parakeet
// on this backend's slots.)

#include "engine/gigaam/gigaam_model.hpp"
#include "engine/parakeet/parakeet_model.hpp"
#include "engine/vad/voice_activity_module.hpp"
#include "engine/whisper/whisper_backend.hpp"

namespace brimvale::engine::model_backend {

class OnnxModelBackend : public whisper::WhisperModelBackend {
public:
    std::optional<residency::LoadedModelInfo> loaded_model(inference::EngineKind kind) override;
    void clear_slot(inference::EngineKind kind) override;
    parakeet::ParakeetSlot* parakeet_slot() override;
    gigaam::GigaamSlot* gigaam_slot() override;
    AppResult<void> load_gigaam_model(const std::filesystem::path& dir, const std::string& model_id,
                                      const std::string& accelerator, const SettingsSnapshot& config) override;
    AppResult<void> load_parakeet_model(const std::filesystem::path& dir, const std::string& accelerator,
                                        const std::string& model_id, const SettingsSnapshot& config) override;
    bool silence_removal_enabled(const SettingsSnapshot& config) override;
    AppResult<void> load_vad_model() override;
    audio::VoiceActivity* voice_activity() override;
    tl::expected<void, std::string> transcribe(inference::EngineKind kind, const std::vector<float>& samples_16k) override;

private:
    parakeet::ParakeetSlot parakeet_slot_;
    gigaam::GigaamSlot gigaam_slot_;
    vad::VoiceActivityModule voice_activity_;
};

}  // namespace brimvale::engine::model_backend
