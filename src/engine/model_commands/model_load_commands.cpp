/*
 * Loads models on request, one at a time, and reports each step both as an event and as the
 * command's answer. The first request becomes the owner of the load guard and loops: it loads its
 * model, then takes the request queued meanwhile, until the queue is empty. Later requests leave
 * their id in the queue and return at once. Within one load the files are found, then checked,
 * then given to the engine's loader, and a failure at any step skips the rest. The guard has to be
 * released exactly once on every way out, by the final queue step or by the ownership object.
 */
#include "engine/model_commands/model_load_commands.hpp"

#include "errors/exception_text.hpp"
#include "app/app_handle.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/residency/model_unload.hpp"
#include "engine/models/model_resolvers.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <exception>

namespace brimvale::engine::model_commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "brimvale_lib::engine::models";

// Events only inform the interface, so a failed send must not turn a finished load into an error
// or break off the queue loop. Exceptions not derived from std::exception still pass.
void emit_quietly(const char* event, const Json& payload) {
    try {
        app::emit_event(event, payload);
    } catch (const std::exception&) {
    }
}

// Ends the running load of `guard` when the owning command leaves without
// taking the queue (an exception): the queue, then the flag.
class LoadOwnership {
public:
    explicit LoadOwnership(residency::ModelLoadGuard& guard) : guard_(guard) {}
    LoadOwnership(const LoadOwnership&) = delete;
    LoadOwnership& operator=(const LoadOwnership&) = delete;
    // Runs during unwinding too, so an exception that escapes the loop does not leave the guard
    // marked as loading, which would make later requests queue for an owner that is gone.
    ~LoadOwnership() {
        if (owned_) guard_.end();
    }
    // To be called once the guard has already ended the load itself. Ending it again could clear
    // the claim of another request that began in between.
    void give_up() { owned_ = false; }

private:
    residency::ModelLoadGuard& guard_;
    bool owned_ = true;
};

// The loader's result as events and the command's answer.
AppResult<Json> finish_model_load(const std::string& model_id, std::string_view label, AppResult<void> result) {
    // The error's fields are copied into the payload before the error is moved into the answer, so
    // event and answer describe the same failure.
    if (!result) {
        auto payload = result.error().fields();
        payload["model"] = model_id;
        emit_quietly("bv:model_load_error", payload);
        return tl::unexpected(std::move(result.error()));
    }
    emit_quietly("bv:model_loaded", {{"model", model_id}});
    log::info(kLogTarget, "{} model loaded: {}", label, model_id);
    return Json{{"status", "loaded"}, {"model_id", model_id}};
}

// Runs a loader; an exception is the dead task's error.
template <typename Loader>
AppResult<void> run_loader(std::string_view panic_prefix, Loader loader) {
    // Turns a thrown exception into an ordinary load error, so it takes the same way as a returned
    // one: the load-error event is sent and the queue loop goes on to the next request.
    try {
        return loader();
    } catch (const std::exception& e) {
        return tl::unexpected(AppError::model_load(std::string(panic_prefix) + exception_text(e, kLogTarget)));
    }
}

// Finds `model_id`'s files, checks them and runs its engine's loader;
// `loader_ran` tells whether the loader was reached, and with it the loaded or
// load-error event.
AppResult<Json> find_and_load(residency::ModelBackend& backend, const std::string& model_id, bool& loader_ran) {
    switch (inference::engine_kind_for_model(model_id)) {
        case inference::EngineKind::Whisper: {
            // The settings are read here and again for the loader, so a change made while the file
            // is being checked reaches the loader but not the path already chosen.
            const auto path = backend.resolve_whisper_model_path(model_id, SettingsSnapshot::current());
            if (!path) return tl::unexpected(AppError::model_load("GGML model not found: " + model_id));
            if (auto checked = backend.check_whisper_model_file(*path); !checked)
                return tl::unexpected(std::move(checked.error()));
            // Set before the loader starts, since from here on finish_model_load sends one of the
            // two closing events, even if the loader throws. Setting it earlier would leave a
            // failed check without an end to its "loading".
            loader_ran = true;
            auto answer = finish_model_load(model_id, "Whisper", run_loader("Model load task panicked: ", [&] {
                                                return backend.load_whisper_model(*path, model_id,
                                                                                  SettingsSnapshot::current());
                                            }));
            // Only a successful load has a placement to report. Both notices come after the loaded
            // event, and neither changes the answer.
            if (answer) {
                emit_gpu_fallback(backend, model_id);
                check_cpu_downgrade(backend);
            }
            return answer;
        }
        case inference::EngineKind::Parakeet: {
            const auto dir = backend.resolve_parakeet_model_dir(model_id, SettingsSnapshot::current());
            if (!dir) {
                // A folder that exists but cannot be used may have a more precise explanation; the
                // plain "not found" is the fallback when there is none.
                if (auto problem = models::parakeet_folder_problem(model_id)) return tl::unexpected(std::move(*problem));
                return tl::unexpected(AppError::model_load("Parakeet model not found: " + model_id));
            }
            if (auto checked = backend.check_parakeet_model_dir(*dir); !checked)
                return tl::unexpected(std::move(checked.error()));
            const auto accelerator = settings_cache::get_str("ort_accelerator", "auto");
            loader_ran = true;
            return finish_model_load(model_id, "Parakeet", run_loader("Parakeet model load task panicked: ", [&] {
                                         return backend.load_parakeet_model(*dir, accelerator, model_id, SettingsSnapshot::current());
                                     }));
        }
        case inference::EngineKind::GigaAM: {
            const auto dir = backend.resolve_gigaam_model_dir(model_id, SettingsSnapshot::current());
            if (!dir) {
                if (auto problem = models::gigaam_folder_problem(model_id)) return tl::unexpected(std::move(*problem));
                return tl::unexpected(AppError::model_load("GigaAM model not found: " + model_id));
            }
            if (auto checked = backend.check_gigaam_model_dir(*dir); !checked)
                return tl::unexpected(std::move(checked.error()));
            const auto accelerator = settings_cache::get_str("ort_accelerator", "auto");
            loader_ran = true;
            return finish_model_load(model_id, "GigaAM", run_loader("GigaAM model load task panicked: ", [&] {
                                         return backend.load_gigaam_model(*dir, model_id, accelerator, SettingsSnapshot::current());
                                     }));
        }
    }
    // Reached only if the engine kind matches none of the cases above; `loader_ran` is then still
    // false, so the caller closes the "loading" event.
    return tl::unexpected(AppError::model_load("GGML model not found: " + model_id));
}

AppResult<Json> load_one(residency::ModelBackend& backend, const std::string& model_id) {
    emit_quietly("bv:model_loading", {{"model", model_id}, {"percent", 0}});
    // The pause comes after the "loading" event and while the guard is held, so requests arriving
    // during it are queued.
    residency::pause_before_model_load();
    bool loader_ran = false;
    auto answer = find_and_load(backend, model_id, loader_ran);
    // A load that fails before its loader runs (no files, a failed check)
    // sends neither the loaded nor the load-error event. The interface hears
    // events apart from the command's answer and may hear the "loading"
    // above only after the failed answer; a negative percent, which the
    // interface reads as a failed load, ends that "loading" in event order.
    if (!answer && !loader_ran) emit_quietly("bv:model_loading", {{"model", model_id}, {"percent", -1}});
    return answer;
}

}  // namespace

AppResult<std::string> load_request_model_id(const Json& params) {
    // The object test guards the key lookups after it. A missing id and one of the wrong type give
    // the same error, while an empty string passes and fails later in the lookup.
    if (!params.is_object() || !params.contains("model_id") || !params["model_id"].is_string())
        return tl::unexpected(AppError::engine("Missing model_id parameter").with_code(ErrorCode::InvalidArgument));
    return params["model_id"].get<std::string>();
}

AppResult<Json> load_model(residency::ModelBackend& backend, const std::string& model_id) {
    residency::ModelLoadGuard& guard = backend.load_guard();
    // The callback runs only for a request that is queued, so the interface shows it as loading at
    // once. The owner sends the same event again when it reaches that model.
    const bool owner = guard.begin_or_queue(model_id, [&] {
        log::info(kLogTarget, "Model load in progress — queued latest request '{}' (supersede)", model_id);
        emit_quietly("bv:model_loading", {{"model", model_id}, {"percent", 0}});
    });
    if (!owner) return Json{{"status", "queued"}, {"model_id", model_id}};

    // Created only after the guard was won: a queued request has returned above and must not end a
    // load it does not own.
    LoadOwnership ownership(guard);
    std::string current = model_id;
    // While A loads, requests for B and then C arrive: C replaces B, the loop loads C next, and
    // A's caller receives C's outcome. A's own result then survives only in its events.
    for (;;) {
        auto result = load_one(backend, current);
        // Taking the next request and ending the load are one step in the guard. Split in two, a
        // request could be queued between them and find no owner left to load it.
        auto queued = guard.take_queued_or_end();
        if (!queued) {
            ownership.give_up();
            return result;
        }
        // A request for the model just loaded needs no second load.
        if (*queued == current) {
            // The duplicate is dropped and the queue asked once more, which also ends the load if
            // nothing is there. The ids alone are compared, so the returned result is that of the
            // attempt just finished.
            queued = guard.take_queued_or_end();
            if (!queued) {
                ownership.give_up();
                return result;
            }
        }
        // The queued id becomes the one the next round loads and compares with, so duplicates are
        // judged against the latest model, not the first one requested.
        current = std::move(*queued);
    }
}

Json unload_model(residency::ModelBackend& backend) {
    const Json answer = unload_engine(backend, inference::active_engine());
    // A missing "deferred" counts as false. A deferred unload sends no event, because the model is
    // still in use by a running inference.
    if (answer.value("deferred", false)) return {{"status", "deferred"}, {"reason", "inference_in_progress"}};
    emit_quietly("bv:model_unloaded", Json::object());
    return {{"status", "unloaded"}};
}

}  // namespace brimvale::engine::model_commands
