/*
 * Adds GigaAM and Parakeet models and voice-activity detection to the Whisper backend it builds
 * on. Calls that take an engine kind test for these two first and pass other kinds to
 * WhisperModelBackend. The load calls are given the slots that the model query, clearing and
 * transcription then work on.
 */
#include "engine/model_backend/onnx_backend.hpp"

#include "engine/gigaam/gigaam_model.hpp"
#include "engine/gigaam/gigaam_transcribe.hpp"
#include "engine/parakeet/parakeet_model.hpp"
#include "engine/parakeet/parakeet_transcribe.hpp"
#include "engine/vad/vad_config.hpp"

namespace brimvale::engine::model_backend {

std::optional<residency::LoadedModelInfo> OnnxModelBackend::loaded_model(inference::EngineKind kind) {
    if (kind == inference::EngineKind::GigaAM) {
        auto model = gigaam_slot_.model();
        // An empty slot answers with nothing instead of falling through to the Whisper backend, so
        // the reply concerns the requested kind only.
        if (!model) return std::nullopt;
        return residency::LoadedModelInfo{model->model_name, model->model_path};
    }
    if (kind == inference::EngineKind::Parakeet) {
        auto model = parakeet_slot_.model();
        if (!model) return std::nullopt;
        return residency::LoadedModelInfo{model->model_name, model->model_path};
    }
    return WhisperModelBackend::loaded_model(kind);
}

void OnnxModelBackend::clear_slot(inference::EngineKind kind) {
    if (kind == inference::EngineKind::GigaAM) {
        gigaam_slot_.clear();
        return;
    }
    if (kind == inference::EngineKind::Parakeet) {
        parakeet_slot_.clear();
        return;
    }
    // The early returns above keep clearing a GigaAM or Parakeet slot from also reaching the
    // Whisper backend.
    WhisperModelBackend::clear_slot(kind);
}

// Points at a member, so the pointer is valid only while this backend lives, and the caller must
// not delete it.
parakeet::ParakeetSlot* OnnxModelBackend::parakeet_slot() { return &parakeet_slot_; }

gigaam::GigaamSlot* OnnxModelBackend::gigaam_slot() { return &gigaam_slot_; }

AppResult<void> OnnxModelBackend::load_gigaam_model(const std::filesystem::path& dir, const std::string& model_id,
                                                    const std::string& accelerator, const SettingsSnapshot& config) {
    return gigaam::load_gigaam_model(gigaam_slot_, dir, model_id, accelerator, config);
}

// The accelerator comes before the model id here but after it in load_gigaam_model. Both are
// strings, so swapped arguments would still compile.
AppResult<void> OnnxModelBackend::load_parakeet_model(const std::filesystem::path& dir, const std::string& accelerator,
                                                      const std::string& model_id, const SettingsSnapshot& config) {
    return parakeet::load_parakeet_model(parakeet_slot_, dir, model_id, accelerator, config);
}

bool OnnxModelBackend::silence_removal_enabled(const SettingsSnapshot& config) {
    return vad::read_vad_config(config).enabled;
}

AppResult<void> OnnxModelBackend::load_vad_model() { return voice_activity_.load_model(); }

audio::VoiceActivity* OnnxModelBackend::voice_activity() { return &voice_activity_; }

// For GigaAM and Parakeet only success or the error's display text is reported; a successful
// result's value is dropped. The samples are copied into a shared vector, so the engine does not
// depend on the caller's buffer.
tl::expected<void, std::string> OnnxModelBackend::transcribe(inference::EngineKind kind, const std::vector<float>& samples_16k) {
    if (kind == inference::EngineKind::GigaAM) {
        auto result = gigaam::transcribe_gigaam(gigaam_slot_, std::make_shared<const std::vector<float>>(samples_16k));
        if (!result) return tl::unexpected(result.error().display());
        return {};
    }
    if (kind == inference::EngineKind::Parakeet) {
        // The warm-up runs outside a dictation: the language is the settings' now.
        auto result = parakeet::transcribe_parakeet(
            parakeet_slot_, std::make_shared<const std::vector<float>>(samples_16k), SettingsSnapshot::current());
        if (!result) return tl::unexpected(result.error().display());
        return {};
    }
    return WhisperModelBackend::transcribe(kind, samples_16k);
}

}  // namespace brimvale::engine::model_backend
