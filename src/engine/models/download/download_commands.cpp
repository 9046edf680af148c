#include "engine/models/download/download_commands.hpp"

#include "async_runtime.hpp"
#include "data_paths.hpp"
#include "engine/engine_state.hpp"
#include "engine/models/catalog.hpp"
#include "engine/models/download/download_slot.hpp"
#include "engine/models/download/endpoints.hpp"
#include "engine/models/download/single_file_download.hpp"
#include "engine/models/integrity.hpp"
#include "engine/models/model_files.hpp"
#include "engine/router/router.hpp"
#include "log.hpp"
#include "settings_cache.hpp"

#include <mutex>

namespace brimvale::engine::models::download {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "brimvale_lib::engine::models::download";

std::mutex& spawner_lock() {
    static std::mutex m;
    return m;
}
std::function<void(std::function<void()>)>& spawner() {
    static std::function<void(std::function<void()>)> s;
    return s;
}

// A download runs for minutes and blocks its thread: the blocking pool.
void spawn_download(std::function<void()> task) {
    std::function<void(std::function<void()>)> spawn;
    {
        std::lock_guard hold(spawner_lock());
        spawn = spawner();
    }
    if (spawn) spawn(std::move(task));
    else runtime::spawn_blocking(std::move(task));
}

AppResult<Json> download_whisper_model(const std::string& model_id, bool insecure) {
    const WhisperModelInfo* row = find_whisper_model(model_id);
    if (row == nullptr) return tl::unexpected(AppError::model_load("Unknown GGML model: " + model_id));
    const std::string url = hub_file_url(row->repo, row->file);
    const auto folder = ensure_ggml_models_dir();
    if (!folder) return tl::unexpected(AppError::engine(folder.error()));
    const fs::path target = *folder / std::string(row->file);
    if (path_exists(target)) return Json{{"status", "already_downloaded"}, {"path", target.string()}};
    spawn_download([model_id, url, target, expected = expected_whisper_sha256(*row), insecure] {
        single_file_download_task(model_id, url, target, expected, insecure);
    });
    return Json{{"status", "downloading"}, {"model_id", model_id}};
}

}  // namespace

AppResult<Json> download_model(const Json& params) {
    if (!params.is_object() || !params.contains("model_id") || !params["model_id"].is_string())
        return tl::unexpected(AppError::engine("Missing model_id parameter"));
    const std::string model_id = params["model_id"].get<std::string>();
    const bool insecure = settings_cache::get_bool("disable_ssl_model_download", false);
    switch (engine_kind_for_model(model_id)) {
        case EngineKind::Parakeet:
            return tl::unexpected(AppError::engine("Parakeet model downloads are not part of this build"));
        case EngineKind::GigaAM:
            return tl::unexpected(AppError::engine("GigaAM model downloads are not part of this build"));
        case EngineKind::Whisper:
            break;
    }
    return download_whisper_model(model_id, insecure);
}

AppResult<Json> cancel_download() {
    if (const auto id = cancel_active_download()) {
        log::info(kLogTarget, "cancel_download() called for model: {}", *id);
        return Json{{"status", "cancelled"}};
    }
    log::info(kLogTarget, "cancel_download() called but no download in progress");
    return tl::unexpected(AppError::engine("No download in progress"));
}

void install_download_commands() {
    using router::EngineCommand;
    router::install_engine_handler(EngineCommand::DownloadModel,
                                   router::DirectHandler([](const Json& params) { return download_model(params); }));
    router::install_engine_handler(EngineCommand::CancelDownload,
                                   router::DirectHandler([](const Json&) { return cancel_download(); }));
}

void set_download_spawner_for_testing(std::function<void(std::function<void()>)> spawn) {
    std::lock_guard hold(spawner_lock());
    spawner() = std::move(spawn);
}

}  // namespace brimvale::engine::models::download
