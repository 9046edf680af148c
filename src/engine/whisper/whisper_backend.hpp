#pragma once
// The Whisper part of the model backend: model residency reaches
// WHISPER_STATE, the GGML file lookup and the loader through it. The other
// recognisers' members keep their neutral answers.
// Log target `brimvale_lib::engine::whisper`.

#include "engine/model_loader.hpp"

#include <memory>

namespace brimvale::engine::whisper {

class WhisperModelBackend : public ModelBackend {
public:
    std::optional<LoadedModelInfo> loaded_model(EngineKind kind) override;
    bool whisper_on_gpu() override;
    std::optional<std::string> whisper_gpu_fallback_reason() override;
    void clear_slot(EngineKind kind) override;
    std::optional<std::filesystem::path> resolve_whisper_model_path(const std::string& model_id,
                                                                    const SettingsSnapshot& config) override;
    AppResult<void> load_whisper_model(const std::filesystem::path& path, const std::string& model_id,
                                       const SettingsSnapshot& config) override;
    tl::expected<void, std::string> transcribe(EngineKind kind, const std::vector<float>& samples_16k) override;
};

}  // namespace brimvale::engine::whisper
