/*
 * Carries a settings change over to the running engine: it initialises the engine again, judges a
 * GPU change or reloads the speech model, depending on the key. react_to_setting handles one key
 * and react_to_batch a whole update, and both reach the engine through ReactionHooks, which
 * default_reaction_hooks binds to the real services. Initialisation runs in the caller's thread
 * and its failure is returned, while a model reload is handed to a spawned task whose outcome is
 * only logged. The functions read current values from settings_cache, so the new values must be
 * there before a reaction starts.
 */
#include "engine/settings/settings_reactions.hpp"

#include "errors/exception_text.hpp"
#include "app/app_handle.hpp"
#include "runtime/async_runtime.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/router/router.hpp"
#include "service/service.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_events.hpp"

#include <exception>
#include <system_error>
#include <mutex>

namespace brimvale::engine::settings {
namespace {

constexpr auto kLog = "brimvale_lib::engine::settings";
constexpr auto kInitFailedCode = "BV-E5001";

}  // namespace

ReactionHooks default_reaction_hooks(const router::EngineHandlers& handlers, residency::ModelBackend& backend,
                                     std::function<void()> init_engine) {
    ReactionHooks h;
    h.init_engine = std::move(init_engine);
    h.gpu_change_effect = [](const std::string& p, const std::string& c, const std::string& s) {
        return engine::inference::gpu_change_effect(p, c, s);
    };
    // `backend` here and `handlers` below are captured by reference. The hooks are copied into
    // spawned tasks, so both objects must outlive those tasks as well as the hooks.
    h.is_service_model_loaded = [&backend](const std::string& s) { return engine::residency::is_service_model_loaded(backend, s); };
    // The reload is sent through the router as a LoadModel command, and `done` receives its
    // answer.
    h.load_model = [&handlers](const Json& params, std::function<void(AppResult<Json>)> done) {
        router::route_handler_command(handlers, router::EngineCommand::LoadModel, params, std::move(done));
    };
    h.spawn = [](std::function<void()> task) { runtime::spawn_blocking(std::move(task)); };
    return h;
}

namespace {

bool is_cloud_service(const std::string& service) { return service::is_cloud(service::parse(service)); }

// The event keeps its own code beside the kind of the cause, by which the
// window words it.
AppError init_failed(const InitFailure& failure, std::string_view log_prefix) {
    log::error(kLog, "{}{}", log_prefix, failure.text);
    const std::string message = fmt::format("Engine init failed: {}", failure.text);
    app::emit_event("bv:error",
                    Json{{"code", kInitFailedCode}, {"kind", error_code_name(failure.kind)}, {"message", message}});
    // The caller gets the same message as the event, but with the code of the cause;
    // kInitFailedCode appears in the event alone.
    return AppError::engine(message).with_code(failure.kind);
}

// A missing file is not_found; every other system error (no access, a
// read-only or full disk, a damaged file) is the disk's: storage.
ErrorCode system_error_kind(const std::error_code& ec) {
    // Comparing with std::errc matches by portable condition, so a platform's own error number
    // also counts when its category maps it to this condition.
    if (ec == std::errc::no_such_file_or_directory) return ErrorCode::NotFound;
    return ErrorCode::Storage;
}

}  // namespace

// Turns whatever init_engine throws into a value; an empty result means success. The system_error
// handler must stand before the one for std::exception, its base class, or the error code that
// separates NotFound from Storage would be lost.
std::optional<InitFailure> reinitialise_engine(const ReactionHooks& hooks) {
    try {
        hooks.init_engine();
        return std::nullopt;
    } catch (const std::system_error& e) {
        return InitFailure{e.what(), system_error_kind(e.code())};
    } catch (const std::exception& e) {
        return InitFailure{exception_text(e, kLog), ErrorCode::Internal};
    } catch (...) {
        return InitFailure{"unknown failure", ErrorCode::Internal};
    }
}

// Answers whether the caller should reload the model; it starts no reload itself. `previous` is
// the device before the write, while the current one comes from the cache. The two verdicts that
// avoid a reload each send an event.
bool apply_gpu_device_change(const ReactionHooks& hooks, const std::string& previous) {
    const auto service = settings_cache::get_str("service", "whisper-cpp");
    const auto current = settings_cache::get_str("gpu_device", "auto");
    inference::GpuChangeEffect effect;
    try {
        effect = hooks.gpu_change_effect(previous, current, service);
    } catch (...) {
        return true;  // a verdict that could not be reached: reload to be safe
    }
    switch (effect) {
        case inference::GpuChangeEffect::ReloadModel: return true;
        case inference::GpuChangeEffect::Unchanged:
            log::info(kLog, "gpu_device change resolves to the same device — skipping model reload");
            app::emit_event("bv:gpu_reload_skipped", Json::object());
            return false;
        case inference::GpuChangeEffect::RestartRequired:
            log::info(kLog, "gpu_device change picked a different GPU, but ggml-vulkan is pinned — restart required");
            app::emit_event("bv:gpu_restart_required", Json::object());
            return false;
    }
    // Reached only with a verdict outside the cases above, which is treated like ReloadModel.
    return true;
}

// Runs inside the spawned task and reads service and model at that moment, so a later change made
// before the task starts is already taken into account. An empty `changed_key` stands for a batch
// and only alters the log text.
void hot_reload_model_task(const ReactionHooks& h, const std::optional<std::string>& changed_key) {
    const auto service = settings_cache::get_str("service", "whisper-cpp");
    if (is_cloud_service(service)) return;
    // A settings change does not load a model that was not in memory: the task ends here, as it
    // does for a cloud service or when no model is chosen.
    if (!h.is_service_model_loaded(service)) return;
    const auto model = settings_cache::get_str("model_size", "");
    if (model.empty()) return;
    if (changed_key) {
        log::info(kLog, "Hot-reloading model '{}' for service '{}' after '{}' change", model, service, *changed_key);
    } else {
        log::info(kLog, "Bulk update: hot-reloading model '{}' for service '{}' after batch settings change", model,
                  service);
    }
    const bool batch = !changed_key;
    // The callback owns copies of `service` and `batch`, because it may be called after this
    // function has returned.
    h.load_model(Json{{"model_id", model}}, [service, batch](AppResult<Json> result) {
        if (result) {
            if (batch) {
                log::info(kLog, "Bulk update: hot-reload complete for service '{}'", service);
            } else {
                log::info(kLog, "Hot-reload complete for service '{}'", service);
            }
        } else if (batch) {
            log::warn(kLog, "Bulk update: hot-reload failed for service '{}': {}", service, result.error().display());
        } else {
            log::warn(kLog, "Hot-reload failed for service '{}': {}", service, result.error().display());
        }
    });
}

void start_hot_reload_model(const ReactionHooks& hooks, std::optional<std::string> changed_key) {
    // The hooks are copied into the task, since the caller's reference may be gone by the time it
    // runs.
    hooks.spawn([hooks, changed_key = std::move(changed_key)] { hot_reload_model_task(hooks, changed_key); });
}

// Keys not named here need no reaction and succeed at once. For "engine" and "service" a failed
// initialisation returns before the event and the reload, so no model is loaded into an engine
// that did not start.
AppResult<void> react_to_setting(const ReactionHooks& hooks, const std::string& key, const std::string& gpu_previous) {
    if (key == "engine" || key == "service") {
        if (auto failure = reinitialise_engine(hooks)) {
            return tl::unexpected(init_failed(*failure, "Engine re-initialization panicked: "));
        }
        // Sent as "engine" even when "service" was the key that changed, with the value the cache
        // holds after initialisation.
        settings_cache::emit_setting_changed("engine", settings_cache::get_str("engine", "whisper-cpp"));
        start_hot_reload_model(hooks, key);
    } else if (key == "gpu_device") {
        if (apply_gpu_device_change(hooks, gpu_previous)) start_hot_reload_model(hooks, key);
    } else if (key == "whisper_accelerator" || key == "ort_accelerator") {
        start_hot_reload_model(hooks, key);
    }
    return {};
}

// Starts at most one reload however many keys changed. An update with both "gpu_device" and
// "service" gets its GPU verdict, then one initialisation and one reload.
AppResult<void> react_to_batch(const ReactionHooks& hooks, const Json& updates, const std::string& gpu_previous,
                               bool model_size_changed) {
    const auto holds = [&](const char* k) { return updates.is_object() && updates.contains(k); };
    bool gpu_wants_reload = false;
    // Judged before the engine keys, so its event goes out even if initialisation fails. When an
    // engine key is present the verdict no longer matters, as a reload follows anyway.
    if (holds("gpu_device")) gpu_wants_reload = apply_gpu_device_change(hooks, gpu_previous);
    if (holds("engine") || holds("service")) {
        if (auto failure = reinitialise_engine(hooks)) {
            return tl::unexpected(init_failed(*failure, "Bulk update: engine reinit panicked: "));
        }
        start_hot_reload_model(hooks, std::nullopt);
        return {};
    }
    // `model_size_changed` lets the caller ask for a reload when the update itself has no
    // "model_size" key.
    if (holds("whisper_accelerator") || holds("ort_accelerator") || gpu_wants_reload || holds("model_size") ||
        model_size_changed) {
        start_hot_reload_model(hooks, std::nullopt);
    }
    return {};
}

}  // namespace brimvale::engine::settings
