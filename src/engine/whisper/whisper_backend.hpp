#pragma once
// The Whisper part of the model backend: it owns the Whisper slot its loader
// fills, and model residency reaches the slot, the GGML file lookup and the
// loader through it. The other recognisers' members keep their neutral
// answers.
// Log target `brimvale_lib::engine::whisper`.

#include "engine/residency/model_loader.hpp"
#include "engine/whisper/whisper_model.hpp"

#include <memory>

namespace brimvale::engine::whisper {

class WhisperModelBackend : public residency::ModelBackend {
public:
    std::optional<residency::LoadedModelInfo> loaded_model(inference::EngineKind kind) override;
    bool whisper_on_gpu() override;
    std::optional<std::string> whisper_gpu_fallback_reason() override;
    void clear_slot(inference::EngineKind kind) override;
    WhisperSlot* whisper_slot() override;
    std::optional<std::filesystem::path> resolve_whisper_model_path(const std::string& model_id,
                                                                    const SettingsSnapshot& config) override;
    AppResult<void> load_whisper_model(const std::filesystem::path& path, const std::string& model_id,
                                       const SettingsSnapshot& config) override;
    tl::expected<void, std::string> transcribe(inference::EngineKind kind, const std::vector<float>& samples_16k) override;

private:
    WhisperSlot whisper_slot_;
};

}  // namespace brimvale::engine::whisper
