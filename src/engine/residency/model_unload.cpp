/*
 * Frees the speech model held in a backend's slot, and deletes a model's files after that.
 * unload_engine does the release, or defers it while that engine's inference counter is not 0; the
 * automatic unload and the delete path both go through it. A delete runs in a fixed order: hold
 * the load guard still, find the files, check that they may be deleted, unload, and only then
 * touch the disk. For the user's custom model the last step clears the setting instead.
 */
#include "engine/residency/model_unload.hpp"

#include "file_access/file_guards.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/residency/model_loader.hpp"
#include "engine/residency/model_residency.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_events.hpp"
#include "settings/settings_file.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

namespace brimvale::engine::residency {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDispatchLog = "brimvale_lib::engine::dispatch";
constexpr std::string_view kModelsLog = "brimvale_lib::engine::models";

std::string_view unload_target(inference::EngineKind kind) {
    switch (kind) {
        case inference::EngineKind::Whisper: return "brimvale_lib::engine::whisper";
        case inference::EngineKind::Parakeet: return "brimvale_lib::engine::parakeet";
        case inference::EngineKind::GigaAM: return "brimvale_lib::engine::gigaam";
    }
    return "brimvale_lib::engine::gigaam";
}

std::string_view unload_message(inference::EngineKind kind) {
    switch (kind) {
        case inference::EngineKind::Whisper: return "Model unloaded";
        case inference::EngineKind::Parakeet: return "Parakeet model unloaded";
        case inference::EngineKind::GigaAM: return "GigaAM model unloaded";
    }
    return "GigaAM model unloaded";
}

// The resolvers answer `custom_model_path` for every id when it qualifies.
bool is_custom_model_path(const fs::path& path) {
    const std::string custom = settings_cache::get_str("custom_model_path", "");
    if (custom.empty()) return false;
    std::error_code ec;
    // Both sides are canonicalised so that two spellings of one place match: /m/./a.bin and
    // /m/a.bin compare equal. The weak form accepts a path whose last parts do not exist. When
    // either call fails the answer is false, and the caller then applies the models-folder check
    // instead of the custom branch.
    const fs::path a = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path b = fs::weakly_canonical(custom, ec);
    return !ec && a == b;
}

// Clears `custom_model_path` in settings.json and tells the windows.
AppResult<void> forget_custom_model_path() {
    {
        // The whole settings object is read, changed and written back, so the hold has to span
        // both file steps. The block ends it before the change event goes out, and a failed read
        // or write returns without any event.
        settings_cache::SettingsFileHold hold;
        auto settings = settings_cache::read_settings_object();
        if (!settings) return tl::unexpected(settings.error());
        (*settings)["custom_model_path"] = "";
        if (auto written = settings_cache::write_own_settings_object(*settings); !written) return written;
    }
    settings_cache::emit_setting_changed("custom_model_path", "");
    return {};
}

}  // namespace

Json unload_engine(ModelBackend& backend, inference::EngineKind kind) {
    if (backend.inference().in_progress(kind) != 0) {
        log::warn(kDispatchLog, "unload_engine: inference in progress for {}, deferring unload", engine_display_name(kind));
        return Json{{"deferred", true}, {"reason", "inference_in_progress"}};
    }
    backend.clear_slot(kind);
    log::info(unload_target(kind), "{}", unload_message(kind));
    return Json{{"deferred", false}};
}

bool is_engine_busy(const audio::Recorder& recorder) { return recorder.state().kind != audio::AudioStateKind::Idle; }

void unload_active_model(ModelBackend& backend, const audio::Recorder& recorder) {
    // An idle recorder is not enough by itself: unload_engine still asks the inference counter and
    // may defer.
    if (is_engine_busy(recorder)) {
        log::debug(kDispatchLog, "unload_active_model: engine busy — skipping automatic unload");
        return;
    }
    const auto kind = inference::active_engine();
    try {
        const auto answer = unload_engine(backend, kind);
        if (answer.value("deferred", false)) log::warn(kDispatchLog, "unload_active_model: deferred — inference in progress");
    } catch (const std::exception& e) {
        log::warn(kDispatchLog, "unload_active_model task panicked: {}", e.what());
    }
}

AppResult<Json> unload_if_loaded(ModelBackend& backend, const Json& params) {
    const auto it = params.is_object() ? params.find("model_id") : params.end();
    if (!params.is_object() || it == params.end() || !it->is_string())
        return tl::unexpected(AppError::engine("Missing model_id parameter").with_code(ErrorCode::InvalidArgument));
    const std::string model_id = it->get<std::string>();

    // Held across the unload and the deletion: no load may start while the
    // model's files go away.
    ModelLoadGuard& guard = backend.load_guard();
    // This takes the guard's own mutex, which is not recursive. Until the function returns,
    // nothing here may call begin, claim, end or the queue methods on this guard, or the thread
    // would block on itself. in_progress and elapsed_secs read atomics without the lock, so they
    // can be used.
    ModelLoadStateHold loads(guard);
    if (guard.in_progress()) {
        const auto elapsed = guard.elapsed_secs();
        const auto limit = static_cast<std::uint64_t>(kStaleModelLoad.count());
        // The age is in whole seconds and must exceed 600: a load of 600.9 s counts as 600 and
        // still answers busy, one of 601 s is cleared.
        if (elapsed && *elapsed > limit) {
            log::warn(kModelsLog, "MODEL_LOADING held >{}s — treating as stale (wedged load); clearing to allow delete",
                      limit);
            loads.clear_load_in_progress();
        }
    }
    // Asked again because the stale branch may just have cleared the flag.
    if (guard.in_progress())
        return Json{{"status", "busy"}, {"reason", "model_loading"}, {"model_id", model_id}};

    const auto path = resolve_model_files(backend, model_id, SettingsSnapshot::current());
    if (!path) {
        return tl::unexpected(
            AppError(AppErrorKind::ModelLoad, "Model not found: " + model_id).with_code(ErrorCode::NotFound));
    }
    // The user's own model file lives wherever they keep it: deleting a model
    // only forgets it. Everything else must lie inside the models folders.
    const bool custom = is_custom_model_path(*path);
    if (!custom) {
        // A refusal returns before the unload, so a rejected delete leaves the model resident.
        if (auto allowed = file_access::check_model_delete_target(*path); !allowed) return tl::unexpected(allowed.error());
    }

    const auto kind = inference::engine_kind_for_model(model_id);
    if (const auto loaded = backend.loaded_model(kind)) {
        // A Whisper slot may name its model with the file prefix, so a request for `base` also
        // matches a loaded `ggml-base`. Other engines need the exact id.
        const bool same = loaded->id == model_id || (kind == inference::EngineKind::Whisper && loaded->id == "ggml-" + model_id);
        // unload_engine runs inside the condition, so a different resident model is left alone.
        if (same && unload_engine(backend, kind).value("deferred", false))
            log::warn(kDispatchLog, "unload_if_loaded: deferred for '{}' — inference in progress", model_id);
    }

    if (custom) {
        if (auto forgotten = forget_custom_model_path(); !forgotten) return tl::unexpected(forgotten.error());
        log::info(kModelsLog, "Forgot custom model '{}' at {} (the file stays)", model_id, path->string());
        return Json{{"success", true}, {"model_id", model_id}, {"path", path->string()}, {"forgotten", true}};
    }

    std::error_code ec;
    // symlink_status: a link is removed as a link, never what it points at.
    if (fs::is_directory(fs::symlink_status(*path, ec))) {
        fs::remove_all(*path, ec);
        if (ec)
            return tl::unexpected(
                AppError::engine("Failed to delete model directory: " + ec.message()).with_code(ErrorCode::Storage));
    } else {
        // A file that is already gone is no error for remove, so the delete still answers success.
        fs::remove(*path, ec);
        if (ec)
            return tl::unexpected(
                AppError::engine("Failed to delete model file: " + ec.message()).with_code(ErrorCode::Storage));
    }
    log::info(kModelsLog, "Deleted model '{}' at {}", model_id, path->string());
    return Json{{"success", true}, {"model_id", model_id}, {"path", path->string()}};
}

}  // namespace brimvale::engine::residency
