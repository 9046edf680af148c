#pragma once
// Where an installed model is: the one finder per engine that the model
// list, the model status, the load command and the automatic load all use.
// In order: the user's `custom_model_path` (for any id), the catalogue row's
// folder in the engine's models folder holding every file of the row, a
// folder named by an id that is no catalogue row, and last a complete copy
// in the model hub's local cache. A folder counts only when it passes its
// folder check. The catalogue_* variants answer only the catalogue's own
// locations. `config` is the settings the lookup reads `custom_model_path`
// from: a dictation's own for its model loads, the settings of now for the
// model list and the model commands.

#include "errors/app_error.hpp"
#include "settings/settings_snapshot.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace brimvale::engine::models {

std::optional<std::filesystem::path> resolve_parakeet_model_dir(const std::string& model_id,
                                                               const SettingsSnapshot& config);
std::optional<std::filesystem::path> resolve_gigaam_model_dir(const std::string& model_id,
                                                             const SettingsSnapshot& config);

// Why a model the finder does not answer cannot be used although its folder
// is there: the folder check's error (a truncated or empty model file, a
// missing vocabulary) for the id's folder in the engine's models folder;
// nothing when that folder is absent or passes. Lets a load report what is
// wrong with which file instead of "not found".
std::optional<AppError> parakeet_folder_problem(const std::string& model_id);
std::optional<AppError> gigaam_folder_problem(const std::string& model_id);

std::optional<std::filesystem::path> catalogue_whisper_file(const std::string& model_id);
std::optional<std::filesystem::path> catalogue_parakeet_dir(const std::string& model_id);
std::optional<std::filesystem::path> catalogue_gigaam_dir(const std::string& model_id);

}  // namespace brimvale::engine::models
