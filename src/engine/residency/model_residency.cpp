/*
 * Chooses, checks and loads the model an engine needs, and tells the interface about the outcome
 * through events. An auto-load claims the backend's load guard, finds an id from the settings or
 * the installed files, resolves it to a path, checks that path and only then calls the backend's
 * loader. The results come back as events and as a filled slot, not as return values, so callers
 * ask the slot afterwards. After a successful load the model_size setting is brought in line with
 * the loaded id. The overloads without a settings argument take the current snapshot once and pass
 * it down, so one load works from one set of settings.
 */
#include "engine/residency/model_residency.hpp"

#include "app/app_handle.hpp"
#include "service/service_setting.hpp"
#include "engine/models/catalog.hpp"
#include "engine/models/model_files.hpp"
#include "engine/models/model_resolvers.hpp"
#include "log/log.hpp"
#include "settings/settings_file.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <vector>

namespace brimvale::engine::residency {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kAutoloadLog = "brimvale_lib::engine::model_autoload";
constexpr std::string_view kDispatchLog = "brimvale_lib::engine::dispatch";
constexpr std::string_view kDowngradeLog = "brimvale_lib::engine::cpu_downgrade";
constexpr const char* kModelNotOnDisk = "model file not found on disk";

void emit(const char* event, Json payload) { app::emit_event(event, payload); }

// The error's own fields form the payload and the model id is added to them, so listeners get the
// error details and the model in one object.
void emit_load_error(const std::string& model, const AppError& error) {
    Json payload = error.fields();
    payload["model"] = model;
    emit("bv:model_load_error", payload);
}

// A model file that is not there: the event's text alone, coded not found.
void emit_load_error(const std::string& model, const char* missing) {
    emit("bv:model_load_error",
         Json{{"model", model}, {"error", missing}, {"code", error_code_name(ErrorCode::NotFound)}});
}

void emit_no_models(const char* service) {
    // The empty-state screen depends on this one; say so when it cannot go.
    if (!app::current_shell()) {
        log::warn(kAutoloadLog, "Failed to emit bv:no_models_available: {}", "no application shell");
        return;
    }
    emit("bv:no_models_available", Json{{"service", service}});
}

// A failure is logged and goes no further, so it cannot turn a finished model load into an error.
void preload_vad(ModelBackend& backend, const SettingsSnapshot& config) {
    if (!backend.silence_removal_enabled(config)) return;
    if (auto loaded = backend.load_vad_model(); !loaded)
        log::warn(kAutoloadLog, "Failed to pre-load VAD model: {}", loaded.error().display());
}

// Compares with the caller's snapshot and writes nothing when the id is already there. Parakeet
// and GigaAM ids go into the same setting that the Whisper auto-load reads.
void sync_model_size(const std::string& id, const char* engine_label, const SettingsSnapshot& config) {
    const auto current = config.get_str("model_size", "");
    if (current == id) return;
    log::info(kAutoloadLog, "Syncing model_size: '{}' -> '{}' ({} auto-load)", current, id, engine_label);
    settings_cache::persist_model_size(id);
}

// The Parakeet models present in the models folder, in directory order.
std::vector<std::string> installed_parakeet_models(ModelBackend& backend) {
    std::vector<std::string> ids;
    std::error_code ec;
    const fs::path root = backend.engine_models_dir("parakeet");
    // The error_code forms keep a missing or unreadable folder from throwing. An error ends the
    // loop, and the ids found up to then are returned.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code dir_ec;
        if (!it->is_directory(dir_ec)) continue;
        const fs::path dir = it->path();
        // A folder that fails its check is left out before the catalogue is consulted, so it gets
        // no id at all.
        if (!backend.check_parakeet_model_dir(dir)) continue;
        const std::string name = dir.filename().string();
        // Several catalogue rows can share one folder name, so all of them are gathered before
        // deciding. A folder that no row names is a custom model and is listed under its own name.
        std::vector<std::string_view> rows;
        for (const auto& row : models::parakeet_catalog())
            if (row.dir_name == name) rows.push_back(row.id);
        if (rows.empty()) {
            ids.push_back(name);
            continue;
        }
        bool any = false;
        for (auto row_id : rows) {
            const auto files = backend.parakeet_catalog_files(std::string(row_id));
            // A row is complete when each file it lists exists; a row without a list counts as
            // complete too. If rows A and B share the folder and only B's files are all there, ids
            // gets B alone; if both are complete, it gets both, in catalogue order. A file that
            // cannot be examined counts as missing.
            bool complete = true;
            if (files) {
                for (const auto& f : *files) {
                    std::error_code fe;
                    if (!fs::exists(dir / f, fe)) {
                        complete = false;
                        break;
                    }
                }
            }
            if (complete) {
                ids.emplace_back(row_id);
                any = true;
            }
        }
        // The folder passed its check although no row is complete, so the first row stands for it
        // rather than the folder vanishing from the list.
        if (!any) ids.emplace_back(rows.front());
    }
    return ids;
}

void load_parakeet_by_id(ModelBackend& backend, const std::string& id, const SettingsSnapshot& config) {
    // Each failure below sends one bv:model_load_error and returns, which leaves bv:model_loaded
    // for a load that succeeded.
    const auto dir = backend.resolve_parakeet_model_dir(id, config);
    if (!dir) {
        // A folder that is there but damaged says what is wrong with which file.
        if (const auto problem = models::parakeet_folder_problem(id)) {
            log::warn(kAutoloadLog, "Parakeet model validation failed for '{}': {}", id, problem->display());
            emit_load_error(id, *problem);
            return;
        }
        log::warn(kAutoloadLog, "Parakeet model '{}' not found. Download it first.", id);
        emit_load_error(id, kModelNotOnDisk);
        return;
    }
    // The loader gets only a folder that has passed the check, so a damaged one is reported with
    // the check's own error rather than the loader's.
    if (auto checked = backend.check_parakeet_model_dir(*dir); !checked) {
        log::warn(kAutoloadLog, "Parakeet model validation failed for '{}': {}", id, checked.error().display());
        emit_load_error(id, checked.error());
        return;
    }
    const auto accelerator = config.get_str("ort_accelerator", "auto");
    log::info(kAutoloadLog, "Auto-loading Parakeet model: {} from {} (accelerator: {})", id, dir->string(), accelerator);
    if (auto loaded = backend.load_parakeet_model(*dir, accelerator, id, config); !loaded) {
        log::warn(kAutoloadLog, "Failed to auto-load Parakeet model '{}': {}", id, loaded.error().display());
        emit_load_error(id, loaded.error());
        return;
    }
    log::info(kAutoloadLog, "Parakeet model '{}' loaded successfully", id);
    // The setting is written only after the load succeeded, and before the event announces the
    // model.
    sync_model_size(id, "parakeet", config);
    emit("bv:model_loaded", Json{{"model", id}});
}

// The Whisper auto-load after its guard; answers whether the VAD pre-load step
// is reached (only after an attempted load).
bool autoload_whisper_body(ModelBackend& backend, const SettingsSnapshot& config) {
    const auto model_size = config.get_str("model_size", "");
    // model_size can hold another engine's id, because sync_model_size stores those there too.
    // Such an id does not count as a Whisper choice, so nothing is loaded and no event is sent.
    if (inference::engine_kind_for_model(model_size) != inference::EngineKind::Whisper) {
        log::info(kAutoloadLog, "model_size '{}' is not a GGML model, skipping whisper auto-load", model_size);
        return false;
    }
    std::string id;
    // A plain id such as 'small' is used as it stands. An empty one, or one with a slash such as
    // 'owner/name', cannot be used directly and gives way to the first installed file.
    if (!model_size.empty() && model_size.find('/') == std::string::npos) {
        id = model_size;
    } else {
        log::info(kAutoloadLog, "model_size '{}' is not a GGML model, scanning for installed models", model_size);
        const auto files = backend.list_ggml_model_files();
        if (files.empty()) {
            // The ordinary first start: the interface offers a download.
            log::info(kAutoloadLog, "No GGML models installed. Download one first (e.g. 'tiny').");
            return false;
        }
        id = model_id_from_ggml_file(files.front());
        log::info(kAutoloadLog, "Found installed GGML model: {}", id);
    }
    auto path = backend.resolve_whisper_model_path(id, config);
    // The wanted model is missing, so the first installed file takes its place. With 'medium'
    // wanted and only 'small' on disk, 'small' is resolved, checked and loaded, and then stored as
    // model_size.
    if (!path) {
        const auto files = backend.list_ggml_model_files();
        if (files.empty()) {
            // The ordinary first start: the interface offers a download.
            log::info(kAutoloadLog, "No GGML models installed ('{}' not found). Triggering friendly empty-state UI.",
                      id);
            emit_no_models("whisper-cpp");
            return false;
        }
        const auto fallback = model_id_from_ggml_file(files.front());
        log::warn(kAutoloadLog, "GGML model '{}' not found, falling back to installed model: {}", id, fallback);
        path = backend.resolve_whisper_model_path(fallback, config);
        if (!path) {
            log::warn(kAutoloadLog, "Could not find fallback model '{}' either.", fallback);
            emit_load_error(id, "fallback model not found on disk");
            return false;
        }
        // Switched only once the fallback has a path, so the error above still names the model
        // that was asked for, while the steps below name the one in use.
        id = fallback;
    }
    if (auto checked = backend.check_whisper_model_file(*path); !checked) {
        log::warn(kAutoloadLog, "GGML model validation failed for '{}': {}", id, checked.error().display());
        emit_load_error(id, checked.error());
        return false;
    }
    log::info(kAutoloadLog, "Auto-loading GGML model: {} from {}", id, path->string());
    if (auto loaded = backend.load_whisper_model(*path, id, config); !loaded) {
        log::warn(kAutoloadLog, "Failed to auto-load GGML model '{}': {}", id, loaded.error().display());
        emit_load_error(id, loaded.error());
        // A failed load still counts as attempted, so the VAD pre-load follows. The exits above
        // answer false and skip it.
        return true;
    }
    log::info(kAutoloadLog, "GGML model '{}' loaded successfully", id);
    // A scanned or fallback id differs from the setting. Storing it only after a successful load
    // keeps a file that will not load from replacing the user's choice.
    if (id != model_size) {
        log::info(kAutoloadLog, "Syncing model_size setting: '{}' -> '{}'", model_size, id);
        settings_cache::persist_model_size(id);
    }
    emit("bv:model_loaded", Json{{"model", id}});
    // Both calls read the state of the filled slot, so they must come after the load.
    emit_gpu_fallback(backend, id);
    check_cpu_downgrade(backend, config);
    return true;
}

// The GigaAM auto-load after its guard; answers whether the VAD step follows.
bool autoload_gigaam_body(ModelBackend& backend, const SettingsSnapshot& config) {
    const auto accelerator = config.get_str("ort_accelerator", "auto");
    // The setting has a default id, so there is no scan for a model to pick, as Parakeet has when
    // its setting is empty.
    const auto id = config.get_str("gigaam_model", "gigaam-v3-int8");
    const auto dir = backend.resolve_gigaam_model_dir(id, config);
    if (!dir) {
        // A folder that is there but damaged says what is wrong with which
        // file, rather than counting as no model at all.
        if (const auto problem = models::gigaam_folder_problem(id)) {
            log::warn(kAutoloadLog, "GigaAM model validation failed for '{}': {}", id, problem->display());
            emit_load_error(id, *problem);
            return false;
        }
        // The count only chooses the event. One folder that passes the check means the configured
        // model is reported as missing; 0 means the empty-state screen is asked for. Folders that
        // fail the check do not count.
        std::size_t installed = 0;
        std::error_code ec;
        for (fs::directory_iterator it(backend.engine_models_dir("gigaam"), ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code dir_ec;
            if (it->is_directory(dir_ec) && backend.check_gigaam_model_dir(it->path())) ++installed;
        }
        if (installed > 0) {
            // Another installed GigaAM model is never substituted.
            log::warn(kAutoloadLog, "GigaAM model '{}' not found. Download it first.", id);
            emit_load_error(id, kModelNotOnDisk);
        } else {
            log::info(kAutoloadLog, "No GigaAM models installed. Triggering friendly empty-state UI.");
            emit_no_models("gigaam");
        }
        return true;
    }
    if (auto checked = backend.check_gigaam_model_dir(*dir); !checked) {
        log::warn(kAutoloadLog, "GigaAM model validation failed for '{}': {}", id, checked.error().display());
        emit_load_error(id, checked.error());
        return false;
    }
    log::info(kAutoloadLog, "Auto-loading GigaAM model: {} from {}", id, dir->string());
    if (auto loaded = backend.load_gigaam_model(*dir, id, accelerator, config); !loaded) {
        log::warn(kAutoloadLog, "Failed to auto-load GigaAM model '{}': {}", id, loaded.error().display());
        emit_load_error(id, loaded.error());
        return true;
    }
    log::info(kAutoloadLog, "GigaAM model '{}' loaded successfully", id);
    sync_model_size(id, "gigaam", config);
    emit("bv:model_loaded", Json{{"model", id}});
    return true;
}

}  // namespace

bool is_engine_model_loaded(ModelBackend& backend, inference::EngineKind kind) { return backend.loaded_model(kind).has_value(); }
std::optional<LoadedModelInfo> loaded_model_info(ModelBackend& backend, inference::EngineKind kind) {
    return backend.loaded_model(kind);
}

// The slot is asked first, because the GPU answer has a meaning only for a loaded model.
bool whisper_model_on_gpu(ModelBackend& backend) {
    return backend.loaded_model(inference::EngineKind::Whisper).has_value() && backend.whisper_on_gpu();
}

std::optional<std::string> whisper_gpu_fallback_reason(ModelBackend& backend) {
    if (!backend.loaded_model(inference::EngineKind::Whisper)) return std::nullopt;
    return backend.whisper_gpu_fallback_reason();
}

bool is_active_model_loaded(ModelBackend& backend) { return is_engine_model_loaded(backend, inference::active_engine()); }

namespace {

// `shown`: the text the warning names for an Unknown service.
bool service_model_loaded(ModelBackend& backend, service::Service service, std::string_view shown) {
    using service::Service;
    // A cloud service needs no slot, so it counts as loaded and nothing is loaded for it.
    if (service::is_cloud(service)) return true;
    if (service == Service::GigaAM) return is_engine_model_loaded(backend, inference::EngineKind::GigaAM);
    if (service == Service::Parakeet) return is_engine_model_loaded(backend, inference::EngineKind::Parakeet);
    // An unknown service is treated as Whisper after the warning. ensure_model_for_service takes
    // the same path for it, so the check and the load look at the same slot.
    if (service != Service::WhisperCpp)
        log::warn(kDispatchLog, "is_service_model_loaded: unknown service '{}', defaulting to whisper", shown);
    return is_engine_model_loaded(backend, inference::EngineKind::Whisper);
}

}  // namespace

bool is_service_model_loaded(ModelBackend& backend, std::string_view service) {
    return service_model_loaded(backend, service::parse(service), service);
}

bool is_service_model_loaded(ModelBackend& backend, service::Service service, const SettingsSnapshot& config) {
    return service_model_loaded(backend, service, service::shown_name(service, config));
}

std::optional<fs::path> resolve_model_files(ModelBackend& backend, const std::string& model_id,
                                            const SettingsSnapshot& config) {
    // The id alone decides the engine, whatever engine is active. The result is a file for Whisper
    // and a folder for the other two.
    switch (inference::engine_kind_for_model(model_id)) {
        case inference::EngineKind::Whisper: return backend.resolve_whisper_model_path(model_id, config);
        case inference::EngineKind::Parakeet: return backend.resolve_parakeet_model_dir(model_id, config);
        case inference::EngineKind::GigaAM: return backend.resolve_gigaam_model_dir(model_id, config);
    }
    return std::nullopt;
}

std::string model_id_from_ggml_file(const fs::path& file) {
    // The folder and the last extension are dropped before the id is derived:
    // models/ggml-small.bin is passed on as ggml-small.
    return models::model_id_from_ggml_file(file.stem().string());
}

void autoload_active_model(ModelBackend& backend) { autoload_active_model(backend, SettingsSnapshot::current()); }

void autoload_active_model(ModelBackend& backend, const SettingsSnapshot& config) {
    // The snapshot does not choose the engine here; active_engine() does, and config only steers
    // the load that follows.
    switch (inference::active_engine()) {
        case inference::EngineKind::Whisper: autoload_whisper_model(backend, config); return;
        case inference::EngineKind::Parakeet: autoload_parakeet_model(backend, config); return;
        case inference::EngineKind::GigaAM: autoload_gigaam_model(backend, config); return;
    }
}

void autoload_whisper_model(ModelBackend& backend) { autoload_whisper_model(backend, SettingsSnapshot::current()); }

void autoload_whisper_model(ModelBackend& backend, const SettingsSnapshot& config) {
    // The claim is taken before any lookup and the local lives until the function returns, so the
    // scan, the load and the VAD pre-load all run under it. A second caller does not wait: it logs
    // and leaves.
    const auto slot = backend.load_guard().claim();
    if (!slot) {
        log::info(kAutoloadLog, "Whisper auto-load skipped: a model load is already in progress");
        return;
    }
    if (autoload_whisper_body(backend, config)) preload_vad(backend, config);
}

void autoload_parakeet_model(ModelBackend& backend) { autoload_parakeet_model(backend, SettingsSnapshot::current()); }

void autoload_parakeet_model(ModelBackend& backend, const SettingsSnapshot& config) {
    const auto slot = backend.load_guard().claim();
    if (!slot) {
        log::info(kAutoloadLog, "Parakeet auto-load skipped: a model load is already in progress");
        return;
    }
    const auto configured = config.get_str("parakeet_model", "");
    // A configured id is tried alone and is not replaced by another installed model. Only an empty
    // setting takes the first installed one.
    if (!configured.empty()) {
        load_parakeet_by_id(backend, configured, config);
    } else {
        const auto installed = installed_parakeet_models(backend);
        if (!installed.empty()) {
            log::info(kAutoloadLog, "Found installed Parakeet model: {}", installed.front());
            load_parakeet_by_id(backend, installed.front(), config);
        } else {
            log::info(kAutoloadLog, "No Parakeet models installed. Triggering friendly empty-state UI.");
            emit_no_models("parakeet");
        }
    }
    // Runs whatever happened above, even when no model was found or the load failed.
    preload_vad(backend, config);
}

void autoload_gigaam_model(ModelBackend& backend) { autoload_gigaam_model(backend, SettingsSnapshot::current()); }

void autoload_gigaam_model(ModelBackend& backend, const SettingsSnapshot& config) {
    const auto slot = backend.load_guard().claim();
    if (!slot) {
        log::info(kAutoloadLog, "GigaAM auto-load skipped: a model load is already in progress");
        return;
    }
    if (autoload_gigaam_body(backend, config)) preload_vad(backend, config);
}

void ensure_model_for_service(ModelBackend& backend, service::Service service, const SettingsSnapshot& config) {
    using service::Service;
    // This is only an early exit. Another thread can still start a load after it, and the claim
    // inside the auto-load is what keeps two loads apart.
    if (backend.load_guard().in_progress()) {
        log::info(kDispatchLog, "Model load already in progress, skipping auto-reload for {}",
                  service::shown_name(service, config));
        return;
    }
    if (service::is_cloud(service)) return;
    // One event at 0 percent marks the start of a load. It is sent before the auto-load because
    // that call blocks this thread until it ends.
    const Json progress{{"stage", "Loading model"}, {"percent", 0}};
    if (service == Service::Parakeet) {
        if (is_engine_model_loaded(backend, inference::EngineKind::Parakeet)) return;
        log::info(kDispatchLog, "Parakeet model not loaded, auto-loading...");
        emit("bv:transcription_progress", progress);
        autoload_parakeet_model(backend, config);
        return;
    }
    if (service == Service::GigaAM) {
        if (is_engine_model_loaded(backend, inference::EngineKind::GigaAM)) return;
        log::info(kDispatchLog, "GigaAM model not loaded, auto-loading...");
        emit("bv:transcription_progress", progress);
        autoload_gigaam_model(backend, config);
        return;
    }
    const auto selected = config.get_str("model_size", "");
    const auto loaded = loaded_model_info(backend, inference::EngineKind::Whisper);
    // A loaded model stays when the setting is empty, names it, or names another engine's model.
    // With 'small' loaded, a setting of '' or 'small' returns here, while 'medium' goes on to a
    // reload. Unlike is_service_model_loaded, this compares the ids and does not stop at a filled
    // slot.
    if (loaded && (selected.empty() || selected == loaded->id || inference::engine_kind_for_model(selected) != inference::EngineKind::Whisper))
        return;
    log::info(kDispatchLog, "Whisper model needs (re)load (loaded={}, selected='{}'), auto-loading...",
              loaded ? loaded->id : std::string("none"), selected);
    emit("bv:transcription_progress", progress);
    autoload_whisper_model(backend, config);
}

void emit_gpu_fallback(ModelBackend& backend, const std::string& model_id) {
    const auto reason = whisper_gpu_fallback_reason(backend);
    // No reason means that the slot is empty or that no fallback was reported; either way there is
    // nothing to tell.
    if (!reason) return;
    emit("bv:gpu_fallback", Json{{"model", model_id}, {"reason", *reason}});
}

void check_cpu_downgrade(ModelBackend& backend) { check_cpu_downgrade(backend, SettingsSnapshot::current()); }

void check_cpu_downgrade(ModelBackend& backend, const SettingsSnapshot& config) {
    if (!config.get_bool("whisper_cpu_downgrade_enabled", true)) return;
    const auto loaded = backend.loaded_model(inference::EngineKind::Whisper);
    // Only a model that was meant for the GPU and ended up on the CPU qualifies. Without a
    // fallback reason the CPU was not a second choice, so no lighter model is suggested.
    if (!loaded || backend.whisper_on_gpu() || !backend.whisper_gpu_fallback_reason()) return;
    const std::string current = loaded->id;
    const std::string target = config.get_str("whisper_cpu_model", "small");
    if (current.empty() || target.empty() || current == target) return;
    const auto current_size = backend.whisper_catalog_size(current);
    const auto target_size = backend.whisper_catalog_size(target);
    // Both sizes must be known and the target strictly smaller. A target of 500 against a current
    // 1500 goes on; 1500 against 1500 stops here, as do ids that are not in the catalogue.
    if (!current_size || !target_size || *target_size >= *current_size) return;
    bool installed = false;
    // Installed files are compared by derived id, because the target is an id and not a file name.
    for (const auto& file : backend.list_ggml_model_files())
        if (model_id_from_ggml_file(file) == target) installed = true;
    if (installed)
        log::info(kDowngradeLog, "CPU fallback: auto-swap {} → {} (lighter, installed)", current, target);
    else
        log::info(kDowngradeLog, "CPU fallback: offering download of lighter model '{}' (current '{}')", target, current);
    // Sent whether or not the target is installed; target_installed tells the listener which case
    // it is. The loaded model and the settings are left as they are here.
    emit("bv:cpu_downgrade", Json{{"current", current}, {"target", target}, {"target_installed", installed}});
}

}  // namespace brimvale::engine::residency
