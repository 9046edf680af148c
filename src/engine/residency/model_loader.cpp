/*
 * Answers as a backend without a recogniser: its slots are empty, its loaders fail, and file
 * lookups work where the models code can do them alone. Since no loader here succeeds,
 * loaded_model has nothing to report and the slot pointers stay null. The path lookups, checks and
 * catalogue queries pass through to the models and settings code and keep no state. A subclass
 * that overrides a loader must also override the slot members that report what it loaded.
 */
#include "engine/residency/model_loader.hpp"

#include "data/data_paths.hpp"
#include "engine/models/catalog.hpp"
#include "engine/models/model_files.hpp"
#include "engine/models/model_resolvers.hpp"
#include "settings/models_folder.hpp"

#include <fmt/format.h>

namespace brimvale::engine::residency {
namespace {

// The caller's kind picks the name, so the three loaders and transcribe fail with one wording and
// differ only in the engine named.
AppError not_built(inference::EngineKind kind) {
    return {AppErrorKind::ModelLoad, fmt::format("{} recogniser is not part of this build", engine_display_name(kind))};
}

}  // namespace

std::optional<LoadedModelInfo> ModelBackend::loaded_model(inference::EngineKind) { return std::nullopt; }
bool ModelBackend::whisper_on_gpu() { return false; }
// Empty means that no fallback took place: emit_gpu_fallback and check_cpu_downgrade then send no
// event.
std::optional<std::string> ModelBackend::whisper_gpu_fallback_reason() { return std::nullopt; }
void ModelBackend::clear_slot(inference::EngineKind) {}
whisper::WhisperSlot* ModelBackend::whisper_slot() { return nullptr; }
parakeet::ParakeetSlot* ModelBackend::parakeet_slot() { return nullptr; }
gigaam::GigaamSlot* ModelBackend::gigaam_slot() { return nullptr; }

// Finds nothing even when list_ggml_model_files reports files, so a Whisper auto-load on these
// defaults ends at the lookup and does not reach load_whisper_model.
std::optional<std::filesystem::path> ModelBackend::resolve_whisper_model_path(const std::string&,
                                                                              const SettingsSnapshot&) {
    return std::nullopt;
}
std::optional<std::filesystem::path> ModelBackend::resolve_parakeet_model_dir(const std::string& model_id,
                                                                              const SettingsSnapshot& config) {
    return models::resolve_parakeet_model_dir(model_id, config);
}
std::optional<std::filesystem::path> ModelBackend::resolve_gigaam_model_dir(const std::string& model_id,
                                                                            const SettingsSnapshot& config) {
    return models::resolve_gigaam_model_dir(model_id, config);
}
std::vector<std::filesystem::path> ModelBackend::list_ggml_model_files() {
    std::vector<std::filesystem::path> files;
    // The scan's order is kept, because the Whisper auto-load falls back to the first entry.
    for (auto& entry : models::list_ggml_model_files()) files.emplace_back(std::move(entry.path));
    return files;
}
std::filesystem::path ModelBackend::engine_models_dir(const std::string& engine) {
    return settings_cache::engine_models_dir(engine);
}
AppResult<void> ModelBackend::check_whisper_model_file(const std::filesystem::path& path) {
    return models::check_whisper_model_file(path);
}
AppResult<void> ModelBackend::check_parakeet_model_dir(const std::filesystem::path& dir) {
    return models::check_parakeet_model_dir(dir);
}
AppResult<void> ModelBackend::check_gigaam_model_dir(const std::filesystem::path& dir) {
    return models::check_gigaam_model_dir(dir);
}
std::optional<std::vector<std::string>> ModelBackend::parakeet_catalog_files(const std::string& model_id) {
    const auto* row = models::find_parakeet_model(model_id);
    // An unknown id stays distinct from a row that lists no files: the first gives nullopt, the
    // second an empty vector.
    if (row == nullptr) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& file : row->files) names.emplace_back(file.local_name);
    return names;
}
std::optional<std::uint64_t> ModelBackend::whisper_catalog_size(const std::string& model_id) {
    const auto* row = models::find_whisper_model(model_id);
    if (row == nullptr) return std::nullopt;
    return row->size_bytes;
}
AppResult<void> ModelBackend::load_whisper_model(const std::filesystem::path&, const std::string&,
                                                 const SettingsSnapshot&) {
    return tl::unexpected(not_built(inference::EngineKind::Whisper));
}
AppResult<void> ModelBackend::load_parakeet_model(const std::filesystem::path&, const std::string&, const std::string&,
                                                  const SettingsSnapshot&) {
    return tl::unexpected(not_built(inference::EngineKind::Parakeet));
}
// The id comes before the accelerator here, the reverse of load_parakeet_model. Both are strings,
// so swapped arguments would still compile.
AppResult<void> ModelBackend::load_gigaam_model(const std::filesystem::path&, const std::string&, const std::string&,
                                                const SettingsSnapshot&) {
    return tl::unexpected(not_built(inference::EngineKind::GigaAM));
}
bool ModelBackend::silence_removal_enabled(const SettingsSnapshot&) { return false; }
// Succeeds without loading anything, unlike the recogniser loaders: having no voice activity is a
// normal state, which voice_activity shows by returning null.
AppResult<void> ModelBackend::load_vad_model() { return {}; }
audio::VoiceActivity* ModelBackend::voice_activity() { return nullptr; }
tl::expected<void, std::string> ModelBackend::transcribe(inference::EngineKind kind, const std::vector<float>&) {
    return tl::unexpected(not_built(kind).message());
}

}  // namespace brimvale::engine::residency
