#include "engine/models/model_resolvers.hpp"

#include "data_paths.hpp"
#include "engine/models/catalog.hpp"
#include "engine/models/external_models.hpp"
#include "engine/models/model_files.hpp"
#include "engine/whisper/whisper_model.hpp"
#include "settings_cache.hpp"

namespace brimvale::engine::models {
namespace {

namespace fs = std::filesystem;

template <typename Check>
std::optional<fs::path> custom_dir(Check check) {
    const std::string custom = settings_cache::get_str("custom_model_path", "");
    if (custom.empty() || !check(fs::path(custom))) return std::nullopt;
    return fs::path(custom);
}

template <typename Check>
std::optional<fs::path> catalogue_dir(const OnnxModelInfo* row, const char* subdir, Check check) {
    if (row == nullptr) return std::nullopt;
    const fs::path dir = data_paths::engine_models_dir(subdir) / std::string(row->dir_name);
    if (!check(dir)) return std::nullopt;
    return dir;
}

// The last resort: a complete copy in the model hub's local cache, used
// where it lies when it also passes the engine's folder check.
template <typename Check>
std::optional<fs::path> external_dir(std::string_view repo, const OnnxModelInfo& row, Check check) {
    auto found = find_external_model_dir(repo, row.files);
    if (!found || !check(*found)) return std::nullopt;
    return found;
}

bool parakeet_ok(const fs::path& dir) { return check_parakeet_model_dir(dir).has_value(); }
bool gigaam_ok(const fs::path& dir) { return check_gigaam_model_dir(dir).has_value(); }

}  // namespace

std::optional<fs::path> resolve_parakeet_model_dir(const std::string& model_id) {
    if (auto custom = custom_dir(parakeet_ok)) return custom;
    if (auto own = catalogue_parakeet_dir(model_id)) return own;
    const OnnxModelInfo* row = find_parakeet_model(model_id);
    if (row == nullptr) return std::nullopt;
    return external_dir(row->source, *row, parakeet_ok);
}

std::optional<fs::path> resolve_gigaam_model_dir(const std::string& model_id) {
    if (auto custom = custom_dir(gigaam_ok)) return custom;
    if (auto own = catalogue_gigaam_dir(model_id)) return own;
    const OnnxModelInfo* row = gigaam_catalog_entry(model_id);
    if (row == nullptr) return std::nullopt;
    return external_dir(GIGAAM_HUB_REPO, *row, gigaam_ok);
}

std::optional<fs::path> catalogue_whisper_file(const std::string& model_id) {
    return whisper::resolve_whisper_model_path(model_id, data_paths::engine_models_dir("ggml"));
}

std::optional<fs::path> catalogue_parakeet_dir(const std::string& model_id) {
    return catalogue_dir(find_parakeet_model(model_id), "parakeet", parakeet_ok);
}

std::optional<fs::path> catalogue_gigaam_dir(const std::string& model_id) {
    return catalogue_dir(gigaam_catalog_entry(model_id), "gigaam", gigaam_ok);
}

}  // namespace brimvale::engine::models
