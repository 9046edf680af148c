#pragma once
// `open_model_folder`: opens the folder of one model, but only inside the
// folders that hold models (the model roots, the older "models" folder of
// earlier layouts, the shared model hub's cache), so the interface cannot
// have an arbitrary folder opened through it.

#include "errors/app_error.hpp"
#include "engine/models/model_files.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {
class FileSystem;
}

namespace brimvale::engine::file_ops {

using Json = nlohmann::json;

inline constexpr std::string_view kModelPathOutsideRoots =
    "Model path must be within models folder or HuggingFace cache";

using models::models_subdir_for_engine;

// Environment lookup: nothing when the variable is unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The hub cache's root: HF_HUB_CACHE when non-empty, else HF_HOME when non-empty,
// else <home>/.cache/huggingface when the home variable (USERPROFILE, or HOME
// when USERPROFILE is unset) is non-empty, else nothing.
std::optional<std::filesystem::path> hub_cache_root(const EnvLookup& env);
std::optional<std::filesystem::path> hub_cache_root();

struct LegacyBaseInputs {
    std::optional<std::filesystem::path> executable_dir;
    std::optional<std::filesystem::path> current_dir;
};

// The folder older layouts kept "models" in: the executable's folder when it
// is a portable folder (marker file, or anything named settings.json) or has
// a "models" subfolder; else the working folder when it has one; else the
// working folder's parent (the working folder itself at the file-system
// root); "." when the working folder is unknown.
std::filesystem::path legacy_base_dir(const LegacyBaseInputs& inputs, platform::FileSystem& files);
std::filesystem::path legacy_base_dir();

// Drops a Windows extended-length prefix from a path text: "\\?\UNC\x" ->
// "\\x", "\\?\x" -> "x"; anything else unchanged.
std::string strip_verbatim_prefix(std::string_view path);

// The roots, in order: model_roots(), legacy_base_dir()/models, and
// hub_cache_root() when there is one.
std::vector<std::filesystem::path> model_folder_roots();

// True when the canonical `path` lies inside one of `roots` (each compared in
// canonical form when it can be canonicalised, else as given).
bool within_model_roots(const std::filesystem::path& canonical_path,
                        const std::vector<std::filesystem::path>& roots);

// params {path}. "Missing 'path' parameter" / "path is required" and
// kModelPathOutsideRoots (PathSecurity); "Path not found: <system error>"
// (Engine); a file opens its folder.
AppResult<Json> open_model_folder(const Json& params);

}  // namespace brimvale::engine::file_ops
