/*
 * Checks a requested model path against a list of allowed roots and only then hands its folder to
 * open_and_answer. The path is put in canonical form before the comparison, so links and ".." are
 * judged by where they really lead. The roots are gathered again for every request from the model
 * roots, an older base folder and the hub cache, so the environment and the working folder count
 * as they stand at that moment. The overloads without arguments read the process and call the ones
 * that decide from what they are given.
 */
#include "engine/file_ops/model_folder.hpp"

#include "file_access/path_validation.hpp"
#include "data/data_paths.hpp"
#include "engine/file_ops/folder_openers.hpp"
#include "engine/router/params.hpp"
#include "platform/file_system.hpp"
#include "data/resource_path.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace brimvale::engine::file_ops {
namespace {

namespace fs = std::filesystem;

// Treats an empty variable like an unset one, so the caller moves on to its next choice:
// HF_HUB_CACHE="" falls through to HF_HOME.
std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// A lookup that fails, or a plain file named "models", counts as no folder.
bool has_models_folder(platform::FileSystem& files, const fs::path& folder) {
    const auto kind = files.kind(folder / "models");
    return kind && *kind == platform::FileKind::Directory;
}

// The portable test of the data-path decision, without its write probe.
bool is_portable_folder(platform::FileSystem& files, const fs::path& folder) {
    const auto marker = files.kind(folder / data_paths::kPortableMarker);
    if (marker && *marker == platform::FileKind::Regular) return true;
    const auto settings = files.kind(folder / "settings.json");
    return settings && *settings != platform::FileKind::Missing;
}

}  // namespace

std::optional<fs::path> hub_cache_root(const EnvLookup& env) {
    if (auto cache = non_empty(env, "HF_HUB_CACHE")) return fs::path(*cache);
    if (auto home = non_empty(env, "HF_HOME")) return fs::path(*home);
    // Only an unset USERPROFILE leads to HOME. One that is set but empty is kept and ends in
    // nothing.
    auto user_home = env("USERPROFILE");
    if (!user_home) user_home = env("HOME");
    if (user_home && !user_home->empty()) return fs::path(*user_home) / ".cache" / "huggingface";
    return std::nullopt;
}

std::optional<fs::path> hub_cache_root() {
    return hub_cache_root([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

fs::path legacy_base_dir(const LegacyBaseInputs& inputs, platform::FileSystem& files) {
    if (inputs.executable_dir) {
        const fs::path& exe_dir = *inputs.executable_dir;
        if (is_portable_folder(files, exe_dir) || has_models_folder(files, exe_dir)) return exe_dir;
    }
    if (!inputs.current_dir) return ".";
    const fs::path& cwd = *inputs.current_dir;
    if (has_models_folder(files, cwd)) return cwd;
    // "/work/app" gives "/work". At "/" there is no relative part, so the root itself is answered
    // below.
    if (cwd.has_relative_path() && cwd.has_parent_path()) return cwd.parent_path();
    return cwd;
}

fs::path legacy_base_dir() {
    LegacyBaseInputs inputs;
    inputs.executable_dir = executable_dir();
    std::error_code ec;
    // The error_code form does not throw when the working folder is gone; current_dir then stays
    // unset and the base becomes ".", unless the executable's folder is chosen first.
    fs::path cwd = fs::current_path(ec);
    if (!ec) inputs.current_dir = std::move(cwd);
    return legacy_base_dir(inputs, platform::file_system());
}

std::string strip_verbatim_prefix(std::string_view path) {
    constexpr std::string_view kUncPrefix = R"(\\?\UNC\)";
    constexpr std::string_view kPrefix = R"(\\?\)";
    // The longer prefix must be tested first, because it also begins with the shorter one:
    // "\\?\UNC\srv\m" would otherwise become "UNC\srv\m" instead of "\\srv\m".
    if (path.starts_with(kUncPrefix)) return R"(\\)" + std::string(path.substr(kUncPrefix.size()));
    if (path.starts_with(kPrefix)) return std::string(path.substr(kPrefix.size()));
    return std::string(path);
}

std::vector<fs::path> model_folder_roots() {
    std::vector<fs::path> roots = file_access::model_roots();
    roots.push_back(legacy_base_dir() / "models");
    if (auto hub = hub_cache_root()) roots.push_back(std::move(*hub));
    return roots;
}

bool within_model_roots(const fs::path& canonical_path, const std::vector<fs::path>& roots) {
    for (const auto& root : roots) {
        if (root.empty()) continue;
        std::error_code ec;
        const fs::path canonical_root = fs::canonical(root, ec);
        // A root that can be canonicalised is judged in that form alone. The comparison by text
        // below is left for roots where that fails, such as a folder that does not exist.
        if (!ec) {
            if (file_access::path_within(canonical_path, canonical_root)) return true;
            continue;
        }
        if (file_access::path_within(fs::path(strip_verbatim_prefix(canonical_path.string())),
                                  fs::path(strip_verbatim_prefix(root.string())))) {
            return true;
        }
    }
    return false;
}

AppResult<Json> open_model_folder(const Json& params) {
    const auto path = router::param_str(params, "path");
    if (!path) return tl::unexpected(AppError::path_security("Missing 'path' parameter"));
    if (path->empty()) return tl::unexpected(AppError::path_security("path is required"));
    if (auto checked = file_access::check_path_text(*path); !checked) return tl::unexpected(checked.error());

    std::error_code ec;
    const fs::path canonical = fs::canonical(*path, ec);
    if (ec)
        return tl::unexpected(
            AppError::engine(fmt::format("Path not found: {}", ec.message())).with_code(ErrorCode::NotFound));

    if (!within_model_roots(canonical, model_folder_roots())) {
        return tl::unexpected(AppError::path_security(std::string(kModelPathOutsideRoots)));
    }
    // When the file test fails it answers false, and the canonical path itself is opened.
    const fs::path folder = fs::is_regular_file(canonical, ec) ? canonical.parent_path() : canonical;
    return open_and_answer(folder);
}

}  // namespace brimvale::engine::file_ops
