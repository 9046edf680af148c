#pragma once
// Speech models already on the user's disk outside the program, found
// read-only so the user can take them over instead of downloading them
// again: the model hub's local cache, the folders of other Whisper tools,
// Downloads, and the models folders of older installations. Nothing here
// writes anything and nothing fails: what cannot be read does not match.
// Log target `brimvale_lib::engine::models`.

#include "errors/app_error.hpp"
#include "engine/models/catalog.hpp"
#include "runtime/test_knobs.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::models {

using Json = nlohmann::json;

// The process environment; tests pass their own.
EnvLookup process_environment();

// The home folder: USERPROFILE when set, else HOME; nothing when the variable
// that supplied it is empty.
std::optional<std::filesystem::path> home_folder(const EnvLookup& env);

// The existing locations, in order: home/.cache/huggingface/hub,
// home/.cache/whisper, home/Downloads, LOCALAPPDATA/whisper.cpp/models.
std::vector<std::filesystem::path> external_model_roots(const EnvLookup& env);
std::vector<std::filesystem::path> external_model_roots();

// "models--<owner>--<name>".
std::string hub_cache_folder_name(std::string_view repo);
// The revision folders of `repo` under each root, in listing order.
std::vector<std::filesystem::path> hub_snapshot_dirs(const std::vector<std::filesystem::path>& roots,
                                                     std::string_view repo);
// The first revision under the external roots holding every file under its
// remote name as a regular file.
std::optional<std::filesystem::path> find_external_model_dir(std::string_view repo,
                                                              std::span<const ModelFileSpec> files);

struct ExternalModelFile {
    std::string local_name;
    std::string source_path;
    std::uint64_t size_bytes = 0;
};
struct ExternalEngineModel {
    std::string engine;
    std::string service;
    std::string model_id;
    std::string model_name;
    std::string source_path;
    std::string target_subdir;
    std::vector<ExternalModelFile> files;
    std::uint64_t total_size_bytes = 0;
};
Json to_json(const ExternalEngineModel& model);

// The model-list row of one Parakeet or GigaAM catalogue model.
Json onnx_model_entry(const OnnxModelInfo& row, const std::filesystem::path& models_dir,
                      std::optional<std::string_view> repo, const std::optional<std::string>& loaded_model,
                      std::string_view engine, std::optional<std::string_view> service);

std::optional<ExternalEngineModel> find_external_onnx_model(const std::vector<std::filesystem::path>& roots,
                                                            const OnnxModelInfo& row, std::string_view repo,
                                                            std::string_view engine, std::string_view service);

// {"found": [{"model_id", "path", "size_bytes"}]}; params may name one
// Whisper "model_id" (of another type: the invalid-argument error).
AppResult<Json> scan_external_models(const Json& params, const EnvLookup& env);
// {"models": [ExternalEngineModel]}: Whisper, then Parakeet, then GigaAM.
Json find_external_engine_models(const EnvLookup& env);

// Where the legacy scan looks besides the environment.
struct LegacyScanInputs {
    std::optional<std::filesystem::path> exe;  // the running executable
    std::optional<std::filesystem::path> cwd;  // the current folder
};
// {"roots": [{"path", "source", "ggml", "parakeet", "gigaam", "total"}]},
// by total descending, candidate order kept among equals.
Json find_legacy_models_roots(const LegacyScanInputs& inputs, const EnvLookup& env);

}  // namespace brimvale::engine::models
