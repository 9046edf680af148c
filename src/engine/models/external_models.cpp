/*
 * Searches the folders of other tools, and models folders near the program that are not in current
 * use, and describes what it finds as JSON. Locations are built from an environment lookup passed
 * in by the caller, then reduced to those that exist. Hub caches are searched through their
 * snapshot folders, one per revision, while the remaining folders are searched directly. An ONNX
 * model counts as found when one revision holds all its files, a Whisper model when a single file
 * of sufficient size turns up. File system errors during these searches read as absence and do not
 * stop the scan.
 */
#include "engine/models/external_models.hpp"

#include "data/data_paths.hpp"
#include "engine/models/model_files.hpp"
#include "engine/router/params.hpp"
#include "settings/settings_cache.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

namespace brimvale::engine::models {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGgmlPrefix = "ggml-";
constexpr std::string_view kBrimvaleFolder = "Brimvale";

// The first test sees the entry itself without following a link; path_exists then has to agree as
// well.
bool exists_any(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec && path_exists(path);
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The size of a regular file (links followed), or nothing.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    // Links are followed, which matters because hub snapshots commonly hold links to the stored
    // data. A dangling link therefore reads as a missing file.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

// An empty variable is treated as unset; joined to a subfolder it would give a relative path,
// searched from the working directory.
std::optional<std::string> non_empty_env(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// The row's file name and, when it starts with "ggml-", the short name.
std::vector<std::pair<std::string, bool>> whisper_candidate_names(const WhisperModelInfo& row) {
    // The flag marks the short form. A row file "ggml-x.bin" gives {"ggml-x.bin", false} and
    // {"x.bin", true}, and callers try them in that order.
    std::vector<std::pair<std::string, bool>> names{{std::string(row.file), false}};
    if (row.file.starts_with(kGgmlPrefix)) names.emplace_back(std::string(row.file.substr(kGgmlPrefix.size())), true);
    return names;
}

std::uint32_t regular_files_in(const fs::path& folder) {
    return static_cast<std::uint32_t>(count_files_in_folder(folder));
}

}  // namespace

// The value is copied into a string because the pointer from getenv may not survive a later change
// to the environment. Unset gives nothing, while set but empty gives an empty string, a difference
// home_folder depends on.
EnvLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::optional<fs::path> home_folder(const EnvLookup& env) {
    auto value = env("USERPROFILE");
    // HOME is asked only when USERPROFILE is unset; a USERPROFILE that is set but empty gives no
    // home folder at all.
    if (!value) value = env("HOME");
    if (!value || value->empty()) return std::nullopt;
    return fs::path(*value);
}

// The order of the candidates is the order of preference: find_external_engine_models keeps the
// first usable Whisper file it meets, so a hub copy wins over one in Downloads.
std::vector<fs::path> external_model_roots(const EnvLookup& env) {
    std::vector<fs::path> candidates;
    if (const auto home = home_folder(env)) {
        candidates.push_back(*home / ".cache" / "huggingface" / "hub");
        candidates.push_back(*home / ".cache" / "whisper");
        candidates.push_back(*home / "Downloads");
    }
    if (const auto local = non_empty_env(env, "LOCALAPPDATA"))
        candidates.push_back(fs::path(*local) / "whisper.cpp" / "models");
    std::vector<fs::path> roots;
    for (auto& c : candidates)
        if (exists_any(c)) roots.push_back(std::move(c));
    return roots;
}

std::vector<fs::path> external_model_roots() { return external_model_roots(process_environment()); }

// Follows the hub cache's folder naming, in which a slash becomes two hyphens: "org/name" gives
// "models--org--name".
std::string hub_cache_folder_name(std::string_view repo) {
    std::string name = "models--";
    for (const char c : repo) {
        if (c == '/') name += "--";
        else name += c;
    }
    return name;
}

// Roots that are not hub caches have no such folder and drop out, so callers can pass the full
// list of roots. Within a repository the revisions come in directory order, which is unspecified,
// so callers must not take the first for the newest.
std::vector<fs::path> hub_snapshot_dirs(const std::vector<fs::path>& roots, std::string_view repo) {
    std::vector<fs::path> revisions;
    for (const auto& root : roots) {
        const fs::path snapshots = root / hub_cache_folder_name(repo) / "snapshots";
        if (!is_dir(snapshots)) continue;
        std::error_code ec;
        // Both the constructor and increment report through ec instead of throwing, so a folder
        // that cannot be listed ends its own loop and the next root still gets its turn.
        for (fs::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code entry_ec;
            if (it->is_directory(entry_ec) && !entry_ec) revisions.push_back(it->path());
        }
    }
    return revisions;
}

std::optional<fs::path> find_external_model_dir(std::string_view repo, std::span<const ModelFileSpec> files) {
    for (const auto& revision : hub_snapshot_dirs(external_model_roots(), repo)) {
        // Files are looked up under their remote names and have to come from one revision; halves
        // of two revisions do not add up to a model. Sizes are not compared with the catalogue,
        // and an empty file list accepts the first revision.
        const bool complete = std::all_of(files.begin(), files.end(), [&](const ModelFileSpec& f) {
            return regular_file_size(revision / std::string(f.remote_name)).has_value();
        });
        if (complete) return revision;
    }
    return std::nullopt;
}

Json to_json(const ExternalEngineModel& model) {
    Json files = Json::array();
    for (const auto& f : model.files)
        files.push_back({{"local_name", f.local_name}, {"source_path", f.source_path}, {"size_bytes", f.size_bytes}});
    return {{"engine", model.engine},
            {"service", model.service},
            {"model_id", model.model_id},
            {"model_name", model.model_name},
            {"source_path", model.source_path},
            {"target_subdir", model.target_subdir},
            {"files", std::move(files)},
            {"total_size_bytes", model.total_size_bytes}};
}

// Builds one catalogue entry. The program's own folder is tried first under the local file names;
// if a file is missing there and a repository is given, the hub cache is searched under the remote
// names. A path from either place makes the model count as installed.
Json onnx_model_entry(const OnnxModelInfo& row, const fs::path& models_dir, std::optional<std::string_view> repo,
                      const std::optional<std::string>& loaded_model, std::string_view engine,
                      std::optional<std::string_view> service) {
    const fs::path folder = models_dir / std::string(row.dir_name);
    Json local_path = nullptr;
    const bool local = is_dir(folder) && std::all_of(row.files.begin(), row.files.end(), [&](const ModelFileSpec& f) {
                           return path_exists(folder / std::string(f.local_name));
                       });
    if (local) {
        local_path = folder.string();
    } else if (repo) {
        if (const auto found = find_external_model_dir(*repo, row.files)) local_path = found->string();
    }
    Json languages = Json::array();
    for (const auto code : row.languages) languages.push_back(std::string(code));
    // The braced list is evaluated from left to right, so "installed" reads local_path before the
    // "local_path" pair moves it away. With the two swapped, "installed" would test an emptied
    // value and come out false.
    Json entry = {{"id", std::string(row.id)},
                  {"name", std::string(row.name)},
                  {"description", std::string(row.description)},
                  {"size_bytes", row.size_bytes},
                  {"engine", std::string(engine)},
                  {"format", "onnx"},
                  {"installed", !local_path.is_null()},
                  {"loaded", loaded_model && *loaded_model == row.id},
                  {"local_path", std::move(local_path)},
                  {"languages", std::move(languages)}};
    // Without a service the key is left out rather than set to null.
    if (service) entry["service"] = std::string(*service);
    return entry;
}

std::optional<ExternalEngineModel> find_external_onnx_model(const std::vector<fs::path>& roots,
                                                            const OnnxModelInfo& row, std::string_view repo,
                                                            std::string_view engine, std::string_view service) {
    for (const auto& revision : hub_snapshot_dirs(roots, repo)) {
        // A fresh model for each revision, so files and sizes gathered from an incomplete one are
        // not carried into the next.
        ExternalEngineModel model{std::string(engine), std::string(service), std::string(row.id),
                                  std::string(row.name), revision.string(), std::string(row.dir_name), {}, 0};
        bool complete = true;
        for (const auto& f : row.files) {
            const fs::path path = revision / std::string(f.remote_name);
            const auto size = regular_file_size(path);
            if (!size) {
                complete = false;
                break;
            }
            // Pairs the name the file should get with the place where it lies now, under the keys
            // that link_external_model reads from its file entries.
            model.files.push_back({std::string(f.local_name), path.string(), *size});
            model.total_size_bytes += *size;
        }
        if (complete) return model;
    }
    return std::nullopt;
}

AppResult<Json> scan_external_models(const Json& params, const EnvLookup& env) {
    const auto model_id = router::optional_str(params, "model_id");
    if (!model_id) return tl::unexpected(model_id.error());
    std::vector<const WhisperModelInfo*> rows;
    if (*model_id && !(*model_id)->empty()) {
        // An id that is not in the catalogue leaves the rows empty, so the answer is an empty list
        // and not an error. An absent or empty id selects the whole catalogue.
        if (const auto* row = find_whisper_model(**model_id)) rows.push_back(row);
    } else {
        for (const auto& row : whisper_catalog()) rows.push_back(&row);
    }
    // Other tools' folders under the home folder (USERPROFILE, else HOME) and
    // LOCALAPPDATA; a location whose variable is unset drops out.
    std::vector<fs::path> locations;
    const auto home = home_folder(env);
    if (home)
        locations.push_back(*home / ".cache" / "huggingface" / "hub" / hub_cache_folder_name(kWhisperGgmlRepo) /
                            "snapshots");
    if (home) locations.push_back(*home / ".cache" / "whisper");
    if (const auto local = non_empty_env(env, "LOCALAPPDATA"))
        locations.push_back(fs::path(*local) / "whisper.cpp" / "models");
    if (home) locations.push_back(*home / "Downloads");

    std::vector<fs::path> folders;
    for (const auto& location : locations) {
        if (!exists_any(location)) continue;
        // The hub location holds one subfolder per revision, so those subfolders are searched in
        // its place; a location without "snapshots" in its path is searched itself.
        if (location.string().find("snapshots") == std::string::npos) {
            folders.push_back(location);
            continue;
        }
        std::error_code ec;
        for (fs::directory_iterator it(location, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code entry_ec;
            if (it->is_directory(entry_ec) && !entry_ec) folders.push_back(it->path());
        }
    }

    std::vector<Json> found;
    std::set<std::string> seen;
    // Folders form the outer loop, so candidates are offered in the order of the locations, and
    // for each row the catalogue name comes before the short one. The same seen set goes along
    // with all of them.
    for (const auto& folder : folders) {
        for (const auto* row : rows) {
            const std::string id(row->id);
            for (const auto& [name, alt] : whisper_candidate_names(*row))
                accept_external_ggml_candidate(folder / name, id, alt ? " (alt name)" : "", seen, found);
        }
    }
    return Json{{"found", found}};
}

Json find_external_engine_models(const EnvLookup& env) {
    const auto roots = external_model_roots(env);
    Json models = Json::array();
    std::set<std::string> seen;
    for (const auto& row : whisper_catalog()) {
        std::vector<fs::path> folders = hub_snapshot_dirs(roots, row.repo);
        for (const auto& root : roots)
            if (root.filename() != "hub") folders.push_back(root);
        for (const auto& folder : folders) {
            std::optional<std::pair<fs::path, std::uint64_t>> hit;
            for (const auto& [name, alt] : whisper_candidate_names(row)) {
                const auto size = regular_file_size(folder / name);
                // A file below the minimum size is passed over, and the short name still gets its
                // chance in the same folder.
                if (size && *size >= kMinWhisperModelBytes) {
                    hit.emplace(folder / name, *size);
                    break;
                }
            }
            // The id enters the set only when there is a hit, because the left side is tested
            // first. A folder without the file therefore does not use up the id, and later hits
            // for the same model are dropped.
            if (!hit || !seen.insert(std::string(row.id)).second) continue;
            // The local name is the catalogue name even when the file was found under its short
            // one: "x.bin" is offered as "ggml-x.bin". The target subfolder is empty because a
            // Whisper model is a single file without a folder of its own.
            ExternalEngineModel model{"whisper-cpp", "whisper-cpp", std::string(row.id), std::string(row.name),
                                      folder.string(), "", {{std::string(row.file), hit->first.string(), hit->second}},
                                      hit->second};
            models.push_back(to_json(model));
        }
    }
    for (const auto& row : parakeet_catalog())
        if (auto m = find_external_onnx_model(roots, row, row.source, "larkspeech", "parakeet"))
            models.push_back(to_json(*m));
    // These rows share one repository, so the file list of each row decides which of them a
    // snapshot satisfies.
    for (const auto& row : gigaam_catalog())
        if (auto m = find_external_onnx_model(roots, row, GIGAAM_HUB_REPO, "gigaam", "gigaam"))
            models.push_back(to_json(*m));
    return {{"models", std::move(models)}};
}

Json find_legacy_models_roots(const LegacyScanInputs& inputs, const EnvLookup& env) {
    std::vector<std::pair<fs::path, std::string>> candidates;
    if (inputs.exe && inputs.exe->has_parent_path()) {
        const fs::path exe_dir = inputs.exe->parent_path();
        candidates.emplace_back(exe_dir / "models", "exe-dir");
        // At the root of a drive the parent is the folder itself, and the test keeps it from being
        // added twice.
        if (exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir)
            candidates.emplace_back(exe_dir.parent_path() / "models", "exe-parent");
    }
    for (const auto& [variable, source] : {std::pair{"LOCALAPPDATA", "AppData"}, std::pair{"APPDATA", "AppData"},
                                           std::pair{"ProgramFiles", "ProgramFiles"},
                                           std::pair{"ProgramFiles(x86)", "ProgramFiles"}})
        if (const auto base = non_empty_env(env, variable))
            candidates.emplace_back(fs::path(*base) / std::string(kBrimvaleFolder) / "models", source);
    if (inputs.cwd) {
        candidates.emplace_back(*inputs.cwd / "models", "dev");
        if (inputs.cwd->has_parent_path() && inputs.cwd->parent_path() != *inputs.cwd)
            candidates.emplace_back(inputs.cwd->parent_path() / "models", "dev");
    }

    // canonical needs an existing path, so configured folders that are missing drop out of the
    // comparison below.
    const auto canonical = [](const fs::path& p) -> std::optional<fs::path> {
        std::error_code ec;
        auto c = fs::canonical(p, ec);
        if (ec) return std::nullopt;
        return c;
    };
    std::vector<fs::path> current;
    std::vector<fs::path> own = {data_paths::data_dir() / "models"};
    // The local path counts as in use only while its setting is enabled; the shared path counts
    // whenever it is not empty.
    if (settings_cache::get_bool("local_models_enabled", false)) {
        const auto local = settings_cache::get_str("local_models_path", "");
        if (!local.empty()) own.emplace_back(local);
    }
    if (const auto shared = settings_cache::get_str("shared_models_path", ""); !shared.empty()) own.emplace_back(shared);
    for (const auto& p : own)
        if (auto c = canonical(p)) current.push_back(std::move(*c));

    std::vector<fs::path> met;
    std::vector<Json> roots;
    for (const auto& [path, source] : candidates) {
        if (!is_dir(path)) continue;
        // Comparing canonical forms makes one folder reached by two routes count once, under the
        // first label. With the program at /app/bin/tool and the working directory /app,
        // /app/models is met as "exe-parent" and again as "dev", and the second is dropped.
        const fs::path form = canonical(path).value_or(path);
        if (std::find(met.begin(), met.end(), form) != met.end()) continue;
        met.push_back(form);
        // Folders the program already uses are no finds, even when a candidate reaches them
        // through a link.
        if (std::find(current.begin(), current.end(), form) != current.end()) continue;
        const std::uint32_t ggml = regular_files_in(path / "ggml");
        const std::uint32_t parakeet = regular_files_in(path / "parakeet");
        const std::uint32_t gigaam = regular_files_in(path / "gigaam");
        const std::uint32_t total = ggml + parakeet + gigaam;
        // A folder named models without files in these three subfolders is left out.
        if (total == 0) continue;
        roots.push_back({{"path", path.string()},
                         {"source", source},
                         {"ggml", ggml},
                         {"parakeet", parakeet},
                         {"gigaam", gigaam},
                         {"total", total}});
    }
    // Largest total first; the stable sort leaves equal totals in candidate order, so a folder
    // beside the executable stays ahead of one from the working directory.
    std::stable_sort(roots.begin(), roots.end(),
                     [](const Json& a, const Json& b) { return a["total"].get<std::uint32_t>() > b["total"].get<std::uint32_t>(); });
    return {{"roots", roots}};
}

}  // namespace brimvale::engine::models
