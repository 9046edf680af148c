#include "engine/models/model_resolvers.hpp"

#include "data/data_paths.hpp"
#include "engine/models/catalog.hpp"
#include "engine/models/external_models.hpp"
#include "engine/models/model_files.hpp"
#include "log/log.hpp"
#include "settings/models_folder.hpp"

#include <system_error>

namespace brimvale::engine::models {
namespace {

namespace fs = std::filesystem;

constexpr auto kParakeetTarget = "brimvale_lib::engine::parakeet::model_loader";
constexpr auto kGigaamTarget = "brimvale_lib::engine::gigaam::model_loader";

using FolderCheck = AppResult<void> (*)(const fs::path&);

bool valid(const fs::path& dir, FolderCheck check) {
    std::error_code ec;
    return fs::is_directory(dir, ec) && check(dir).has_value();
}

// Every file of the row under its local name. Two rows share one folder
// (parakeet-large and its int8 variant): each counts as present only with its
// own files, so the list, the status and the load agree about both.
bool holds_row_files(const fs::path& dir, const OnnxModelInfo& row) {
    for (const auto& file : row.files) {
        if (!path_exists(dir / std::string(file.local_name))) return false;
    }
    return true;
}

std::optional<fs::path> custom_dir(const SettingsSnapshot& config, FolderCheck check, const char* target) {
    const std::string custom = config.get_str("custom_model_path", "");
    if (custom.empty() || !valid(custom, check)) return std::nullopt;
    log::info(target, "Using custom model path: {}", custom);
    return fs::path(custom);
}

// The catalogue row's folder in the engine's models folder, when complete.
std::optional<fs::path> row_dir(const OnnxModelInfo* row, const char* subdir, FolderCheck check) {
    if (row == nullptr) return std::nullopt;
    const fs::path dir = settings_cache::engine_models_dir(subdir) / std::string(row->dir_name);
    if (!holds_row_files(dir, *row) || !valid(dir, check)) return std::nullopt;
    return dir;
}

// The last resort: a complete copy in the model hub's local cache, used
// where it lies when it also passes the engine's folder check.
std::optional<fs::path> hub_dir(std::string_view repo, const OnnxModelInfo& row, FolderCheck check) {
    auto found = find_external_model_dir(repo, row.files);
    if (!found || !valid(*found, check)) return std::nullopt;
    return found;
}

// A folder named by an id that is no catalogue row (a model the user put there).
std::optional<fs::path> literal_dir(const fs::path& base, const std::string& model_id, FolderCheck check) {
    if (model_id.empty() || model_id == "." || model_id == ".." ||
        model_id.find('/') != std::string::npos || model_id.find('\\') != std::string::npos)
        return std::nullopt;
    if (!valid(base / model_id, check)) return std::nullopt;
    return base / model_id;
}

}  // namespace

std::optional<fs::path> resolve_parakeet_model_dir(const std::string& model_id, const SettingsSnapshot& config) {
    if (auto custom = custom_dir(config, check_parakeet_model_dir, kParakeetTarget)) return custom;
    const OnnxModelInfo* row = find_parakeet_model(model_id);
    if (auto own = row_dir(row, "parakeet", check_parakeet_model_dir)) {
        log::info(kParakeetTarget, "Found Parakeet model: {} at {}", model_id, own->string());
        return own;
    }
    if (row == nullptr) {
        auto literal = literal_dir(settings_cache::engine_models_dir("parakeet"), model_id, check_parakeet_model_dir);
        if (literal) log::info(kParakeetTarget, "Found Parakeet model (literal): {} at {}", model_id, literal->string());
        return literal;
    }
    auto cached = hub_dir(row->source, *row, check_parakeet_model_dir);
    if (cached) log::info(kParakeetTarget, "Found Parakeet model in HF cache: {} at {}", model_id, cached->string());
    return cached;
}

std::optional<fs::path> resolve_gigaam_model_dir(const std::string& model_id, const SettingsSnapshot& config) {
    if (auto custom = custom_dir(config, check_gigaam_model_dir, kGigaamTarget)) return custom;
    const OnnxModelInfo* row = gigaam_catalog_entry(model_id);
    if (row == nullptr) return literal_dir(settings_cache::engine_models_dir("gigaam"), model_id, check_gigaam_model_dir);
    if (auto own = row_dir(row, "gigaam", check_gigaam_model_dir)) return own;
    auto cached = hub_dir(GIGAAM_HUB_REPO, *row, check_gigaam_model_dir);
    if (cached) log::info(kGigaamTarget, "Found GigaAM model in HF cache: {} at {}", model_id, cached->string());
    return cached;
}

namespace {

// The folder an id would be found in (its catalogue folder, else a folder
// named by the id) when it is there but fails the folder check.
std::optional<AppError> folder_problem(const OnnxModelInfo* row, const char* subdir, const std::string& model_id,
                                       FolderCheck check) {
    if (row == nullptr && (model_id.empty() || model_id == "." || model_id == ".." ||
                           model_id.find('/') != std::string::npos))
        return std::nullopt;
    const fs::path dir =
        settings_cache::engine_models_dir(subdir) / (row != nullptr ? std::string(row->dir_name) : model_id);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    auto checked = check(dir);
    if (checked) return std::nullopt;
    return std::move(checked.error());
}

}  // namespace

std::optional<AppError> parakeet_folder_problem(const std::string& model_id) {
    return folder_problem(find_parakeet_model(model_id), "parakeet", model_id, check_parakeet_model_dir);
}

std::optional<AppError> gigaam_folder_problem(const std::string& model_id) {
    return folder_problem(gigaam_catalog_entry(model_id), "gigaam", model_id, check_gigaam_model_dir);
}

std::optional<fs::path> catalogue_whisper_file(const std::string& model_id) {
    return resolve_whisper_model_path(model_id, settings_cache::engine_models_dir("ggml"));
}

std::optional<fs::path> catalogue_parakeet_dir(const std::string& model_id) {
    return row_dir(find_parakeet_model(model_id), "parakeet", check_parakeet_model_dir);
}

std::optional<fs::path> catalogue_gigaam_dir(const std::string& model_id) {
    return row_dir(gigaam_catalog_entry(model_id), "gigaam", check_gigaam_model_dir);
}

}  // namespace brimvale::engine::models
