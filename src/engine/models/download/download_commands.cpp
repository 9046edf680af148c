/*
 * Turns a catalogue model id into a background download, or into an immediate answer when the
 * files on disk already pass their check. download_model reads the id and the TLS setting, picks
 * the engine, and goes to the single-file path for Whisper or the folder path for the ONNX
 * engines. Both paths make the models folder, check what is there, then hand a self-contained task
 * to spawn_download and answer without waiting for its result. cancel_download works through the
 * download slot instead, and register_download_commands ties the handlers to the router.
 */
#include "engine/models/download/download_commands.hpp"

#include "runtime/async_runtime.hpp"
#include "data/data_paths.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/models/catalog.hpp"
#include "engine/models/download/download_slot.hpp"
#include "engine/models/download/endpoints.hpp"
#include "engine/models/download/ggml_download.hpp"
#include "engine/models/download/multi_file_download.hpp"
#include "engine/models/download/single_file_download.hpp"
#include "engine/models/integrity.hpp"
#include "engine/models/model_files.hpp"
#include "engine/router/router.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "settings/models_folder.hpp"

#include <mutex>
#include <span>
#include <vector>

namespace brimvale::engine::models::download {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "brimvale_lib::engine::models::download";

// Guards the function returned by spawner(). Take it for each read or replacement, since commands
// may run while another thread swaps the spawner.
std::mutex& spawner_lock() {
    static std::mutex m;
    return m;
}
std::function<void(std::function<void()>)>& spawner() {
    static std::function<void(std::function<void()>)> s;
    return s;
}

// The row supplies the repository, the file name and the expected checksum. Folder creation comes
// before the check because the target path is built from the folder it returns.
AppResult<Json> download_whisper_model(const std::string& model_id, bool insecure) {
    const WhisperModelInfo* row = find_whisper_model(model_id);
    if (row == nullptr) {
        return tl::unexpected(AppError::model_load("Unknown GGML model: " + model_id).with_code(ErrorCode::NotFound));
    }
    const std::string url = hub_file_url(row->repo, row->file);
    const auto folder = ensure_ggml_models_dir();
    if (!folder) return tl::unexpected(AppError::engine(folder.error()));
    const fs::path target = *folder / std::string(row->file);
    // A file that fails the check (cut short, or not GGML) is fetched again.
    if (check_ggml_model_file(target)) return Json{{"status", "already_downloaded"}, {"path", target.string()}};
    // The task may outlive this call, so it captures copies and no references. The row pointer is
    // not captured either: its checksum is worked out here and travels as a value.
    spawn_download([model_id, url, target, expected = expected_whisper_sha256(*row), insecure] {
        single_file_download_task(model_id, url, target, expected, insecure);
    });
    return Json{{"status", "downloading"}, {"model_id", model_id}};
}

// The local names of the files of other rows that share `row`'s folder.
std::vector<std::string> sibling_files(std::span<const OnnxModelInfo> catalog, const OnnxModelInfo& row) {
    std::vector<std::string> names;
    for (const auto& other : catalog) {
        // Rows match by folder name, and the row itself is left out by id. If rows A and B share a
        // folder and C has its own, the call for A collects B's local names only. Names that occur
        // twice are kept twice.
        if (other.id == row.id || other.dir_name != row.dir_name) continue;
        for (const auto& file : other.files) names.emplace_back(file.local_name);
    }
    return names;
}

// A row counts as downloaded when its folder passes the engine's check and
// holds every file of the row itself (two rows may share one folder).
bool row_files_present(const fs::path& dir, const OnnxModelInfo& row) {
    for (const auto& file : row.files)
        if (!path_exists(dir / std::string(file.local_name))) return false;
    return true;
}

// What differs between the two ONNX engines, so that one function can serve both. The views and
// the span own nothing, so what they point to must outlive the call. display_name is more than a
// label: download_onnx_model compares it with "Parakeet" to choose how addresses are built, so
// changing that text changes the addresses.
struct OnnxEngine {
    std::string_view display_name;  // "Parakeet" or "GigaAM"
    std::string_view subdir;
    std::string_view folder_label;
    std::span<const OnnxModelInfo> catalog;
    AppResult<void> (*check_dir)(const fs::path&);
};

// Builds the whole request before looking at the disk, then starts the task only if the folder is
// incomplete. The caller has already resolved the row, so model_id is used here only for the
// request and the answer.
AppResult<Json> download_onnx_model(const std::string& model_id, const OnnxModelInfo& row, const OnnxEngine& engine,
                                    bool insecure) {
    const auto folder = ensure_dir(settings_cache::engine_models_dir(std::string(engine.subdir)), engine.folder_label);
    if (!folder) return tl::unexpected(AppError::engine(folder.error()));
    MultiFileRequest request;
    request.model_id = model_id;
    request.target_dir = *folder / std::string(row.dir_name);
    request.size_hint = row.size_bytes;
    request.allow_insecure_tls = insecure;
    for (const auto& file : row.files) {
        // Parakeet rows name a hub repository; GigaAM rows a base address on
        // the default hub, re-pointed at the configured one.
        const std::string url = engine.display_name == "Parakeet"
                                    ? hub_file_url(row.source, file.remote_name)
                                    : rebase_hub_url(row.source) + "/" + std::string(file.remote_name);
        // The remote name goes into the address and the local name onto the disk. Presence checks
        // and sibling lists use the local name, so the two must not be swapped.
        request.files.push_back({url, std::string(file.local_name)});
    }
    // The cheap existence test runs first, so the engine's check never sees a missing folder. A
    // failed check is not reported as an error; it only leads to a new download.
    if (path_exists(request.target_dir) && engine.check_dir(request.target_dir) &&
        row_files_present(request.target_dir, row))
        return Json{{"status", "already_downloaded"}, {"path", request.target_dir.string()}};
    // display_name is copied into a string here because the struct holding the view is a temporary
    // of the caller. The sibling names are likewise gathered now and owned by the task.
    spawn_download([request, display = std::string(engine.display_name),
                    siblings = sibling_files(engine.catalog, row)] {
        multi_file_download_task(request, display, siblings);
    });
    return Json{{"status", "downloading"}, {"model_id", model_id}};
}

}  // namespace

// A download runs for minutes and blocks its thread: the blocking pool.
void spawn_download(std::function<void()> task) {
    std::function<void(std::function<void()>)> spawn;
    {
        // Only the copy is made under the lock. A test spawner may run the task at once on this
        // thread, and a task that reached this function again would block on the mutex if it were
        // still held.
        std::lock_guard hold(spawner_lock());
        spawn = spawner();
    }
    if (spawn) spawn(std::move(task));
    else runtime::spawn_blocking(std::move(task));
}

AppResult<Json> download_model(const Json& params) {
    // The order matters: the const operator[] of the JSON library must not be used with a missing
    // key, so contains comes before the type test.
    if (!params.is_object() || !params.contains("model_id") || !params["model_id"].is_string())
        return tl::unexpected(AppError::engine("Missing model_id parameter").with_code(ErrorCode::InvalidArgument));
    const std::string model_id = params["model_id"].get<std::string>();
    const bool insecure = settings_cache::get_bool("disable_ssl_model_download", false);
    switch (inference::engine_kind_for_model(model_id)) {
        case inference::EngineKind::Parakeet: {
            const OnnxModelInfo* row = find_parakeet_model(model_id);
            if (row == nullptr) return tl::unexpected(AppError::model_load("Unknown Parakeet model: " + model_id));
            return download_onnx_model(model_id, *row,
                                       {"Parakeet", "parakeet", "Parakeet models directory", parakeet_catalog(),
                                        &check_parakeet_model_dir},
                                       insecure);
        }
        case inference::EngineKind::GigaAM: {
            const OnnxModelInfo* row = gigaam_catalog_entry(model_id);
            if (row == nullptr) return tl::unexpected(AppError::model_load("Unknown GigaAM model: " + model_id));
            return download_onnx_model(model_id, *row,
                                       {"GigaAM", "gigaam", "GigaAM models directory", gigaam_catalog(),
                                        &check_gigaam_model_dir},
                                       insecure);
        }
        case inference::EngineKind::Whisper:
            break;
    }
    // Whisper ids leave the switch and arrive here. An id that the Whisper catalogue lacks ends as
    // "Unknown GGML model".
    return download_whisper_model(model_id, insecure);
}

AppResult<Json> cancel_download(const Json& params) {
    // With a task id only the download of that id stops (a catalogue or
    // Whisper id, or the hub file name a local-LLM download runs under), so
    // cancelling one block's download never ends another block's.
    const bool targeted = params.is_object() && params.contains("task_id") && params["task_id"].is_string();
    // Without a string task_id, {"task_id": 7} included, whichever download holds the slot is
    // cancelled.
    const auto id = targeted ? cancel_active_download(params["task_id"].get<std::string>()) : cancel_active_download();
    // An id here means the flag was set, not that the transfer has ended. The slot stays taken
    // until the download empties it, so a new one can still be refused as busy.
    if (id) {
        log::info(kLogTarget, "cancel_download() called for model: {}", *id);
        return Json{{"status", "cancelled"}};
    }
    log::info(kLogTarget, "cancel_download() called but no download in progress");
    return tl::unexpected(AppError::engine("No download in progress"));
}

void register_download_commands(router::EngineHandlers& handlers) {
    using router::EngineCommand;
    handlers.add(EngineCommand::DownloadModel,
                 router::DirectHandler([](const Json& params) { return download_model(params); }));
    handlers.add(EngineCommand::CancelDownload,
                 router::DirectHandler([](const Json& params) { return cancel_download(params); }));
    // spawn_download is passed in as a function, so tasks started through it follow the same pool
    // or test spawner.
    handlers.add(EngineCommand::DownloadGgmlHf, router::DirectHandler([](const Json& params) {
                     return download_ggml_hf(params, spawn_download);
                 }));
}

// Affects later tasks only. An empty function restores the pool, because spawn_download tests its
// copy for emptiness.
void set_download_spawner_for_testing(std::function<void(std::function<void()>)> spawn) {
    std::lock_guard hold(spawner_lock());
    spawner() = std::move(spawn);
}

}  // namespace brimvale::engine::models::download
