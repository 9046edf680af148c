#pragma once
// Where an installed model is: the user's `custom_model_path` first (for any
// id), then the catalogue location in the engine's models folder. A folder
// counts only when it passes its folder check. The catalogue_* variants skip
// the user's path: they answer only the catalogue's own locations.
// (The model-hub cache is searched by the external-model scans, not here.)

#include <filesystem>
#include <optional>
#include <string>

namespace brimvale::engine::models {

std::optional<std::filesystem::path> resolve_parakeet_model_dir(const std::string& model_id);
std::optional<std::filesystem::path> resolve_gigaam_model_dir(const std::string& model_id);

std::optional<std::filesystem::path> catalogue_whisper_file(const std::string& model_id);
std::optional<std::filesystem::path> catalogue_parakeet_dir(const std::string& model_id);
std::optional<std::filesystem::path> catalogue_gigaam_dir(const std::string& model_id);

}  // namespace brimvale::engine::models
