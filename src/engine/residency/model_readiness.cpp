/*
 * Lets a recording start once the service's slot is filled: it checks the slot, loads the model on
 * the calling thread if needed, and checks again. The load returns no result, so the second check
 * is what proves that it worked. If the slot is still empty, the load guard and the model's files
 * choose the error.
 */
#include "engine/residency/model_readiness.hpp"

#include "errors/exception_text.hpp"
#include "engine/audio/audio_state.hpp"
#include "service/service_setting.hpp"
#include "engine/residency/model_residency.hpp"
#include "log/log.hpp"

#include <exception>
#include <optional>

namespace brimvale::engine::residency {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::recording_lifecycle";

}  // namespace

std::string model_loading_message(ModelBackend& models) {
    // No known time and 0 seconds both give the plain text; 12 seconds gives "(12s)".
    const auto secs = models.load_guard().elapsed_secs();
    if (secs && *secs != 0) return "Model is loading, please wait (" + std::to_string(*secs) + "s)\u2026";
    return "Model is loading, please wait.";
}

AppResult<void> ensure_model_ready_for_recording(ModelBackend& models, audio::Recorder& recorder, service::Service service,
                                                 const SettingsSnapshot& config) {
    // For Whisper this asks only whether the slot is filled, so a loaded model other than
    // model_size passes without a reload.
    if (is_service_model_loaded(models, service, config)) return {};
    if (models.load_guard().in_progress()) {
        return tl::unexpected(
            AppError(AppErrorKind::ModelLoading, AppErrorReason::ModelStillLoading, model_loading_message(models)));
    }
    log::info(kLog, "Model not loaded for service '{}', attempting auto-load...",
              service::shown_name(service, config));

    // The start waits for the load either way: it runs here.
    std::optional<std::string> panic;
    try {
        ensure_model_for_service(models, service, config);
    } catch (const std::exception& e) {
        panic = exception_text(e, kLog);
    } catch (...) {
        panic = "unknown failure";
    }
    if (panic) return tl::unexpected(AppError::engine("Model auto-load task failed: " + *panic));
    if (is_service_model_loaded(models, service, config)) {
        log::info(kLog, "Model auto-loaded successfully for '{}'", service::shown_name(service, config));
        // Reached only when the model was loaded here; a model found in memory at the top records
        // no activity.
        recorder.record_engine_activity();
        return {};
    }
    // An empty model_size is not looked up and leads to the "No model loaded" error.
    const std::string model = config.get_str("model_size", "");
    const bool exists = !model.empty() && resolve_model_files(models, model, config).has_value();
    // Asked again because another thread may have claimed the guard since the first check, in
    // which case the auto-load returned without loading.
    if (models.load_guard().in_progress()) {
        return tl::unexpected(
            AppError(AppErrorKind::ModelLoading, AppErrorReason::ModelStillLoading, model_loading_message(models)));
    }
    if (exists) {
        return tl::unexpected(AppError(AppErrorKind::ModelLoad, AppErrorReason::ModelLoadFailed,
                                       "Model failed to load. Check accelerator/GPU settings or try another model."));
    }
    return tl::unexpected(AppError(AppErrorKind::ModelLoad, AppErrorReason::NoModelLoaded,
                                   "No model loaded. Download and activate a model first."));
}

}  // namespace brimvale::engine::residency
