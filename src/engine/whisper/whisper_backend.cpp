/*
 * Answers model residency's questions about Whisper from the slot this object owns. Calls that
 * name an engine kind are handled here for Whisper and passed to the base class for other kinds.
 * Loading, path lookup and transcription are handed to the free functions of this namespace, with
 * the slot or the settings added.
 */
#include "engine/whisper/whisper_backend.hpp"

#include "engine/whisper/whisper_model.hpp"
#include "engine/whisper/whisper_transcribe.hpp"

namespace brimvale::engine::whisper {

std::optional<residency::LoadedModelInfo> WhisperModelBackend::loaded_model(inference::EngineKind kind) {
    if (kind != inference::EngineKind::Whisper) return residency::ModelBackend::loaded_model(kind);
    const auto model = whisper_slot_.model();
    if (!model) return std::nullopt;
    // `model` is a copy, so both strings stay valid even if the slot is cleared meanwhile.
    return residency::LoadedModelInfo{model->model_name, model->model_path};
}

bool WhisperModelBackend::whisper_on_gpu() { return whisper_slot_.on_gpu(); }

std::optional<std::string> WhisperModelBackend::whisper_gpu_fallback_reason() {
    return whisper_slot_.gpu_fallback_reason();
}

void WhisperModelBackend::clear_slot(inference::EngineKind kind) {
    if (kind == inference::EngineKind::Whisper) {
        whisper_slot_.clear();
        return;
    }
    residency::ModelBackend::clear_slot(kind);
}

// The pointer is to a member: it is never null, and it is valid as long as this backend lives.
WhisperSlot* WhisperModelBackend::whisper_slot() { return &whisper_slot_; }

std::optional<std::filesystem::path> WhisperModelBackend::resolve_whisper_model_path(const std::string& model_id,
                                                                                     const SettingsSnapshot& config) {
    // The namespace has to be spelled out: the bare name would find this member and call itself
    // without end.
    return whisper::resolve_whisper_model_path(model_id, config);
}

AppResult<void> WhisperModelBackend::load_whisper_model(const std::filesystem::path& path,
                                                        const std::string& model_id, const SettingsSnapshot& config) {
    return whisper::load_whisper_model(whisper_slot_, path.string(), model_id, config);
}

tl::expected<void, std::string> WhisperModelBackend::transcribe(inference::EngineKind kind,
                                                                const std::vector<float>& samples_16k) {
    if (kind != inference::EngineKind::Whisper) return residency::ModelBackend::transcribe(kind, samples_16k);
    // The samples are copied into shared ownership, so a holder of them does not depend on the
    // caller's vector.
    auto result = transcribe_whisper(whisper_slot_, std::make_shared<const std::vector<float>>(samples_16k), false,
                                     INFERENCE_TIMEOUT, SettingsSnapshot::current());
    // Callers learn just whether the run succeeded; the transcription itself is not passed on.
    if (!result) return tl::unexpected(result.error().display());
    return {};
}

}  // namespace brimvale::engine::whisper
