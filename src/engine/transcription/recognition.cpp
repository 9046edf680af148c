#include "engine/transcription/recognition.hpp"

#include "runtime/async_runtime.hpp"
#include "engine/audio/audio_state.hpp"
#include "service/service_setting.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/residency/model_unload.hpp"
#include "text/unicode_text.hpp"
#include "engine/whisper/whisper_transcribe.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace brimvale::engine::transcription {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::audio::transcription_pipeline";
constexpr auto kDispatchLog = "brimvale_lib::engine::dispatch";

using service::Service;

// The services whose recognisers are not part of this build.
bool is_unbuilt_service(Service service) {
    return service == Service::Parakeet || service == Service::GigaAM || service::is_cloud(service);
}

// Every recogniser call is counted on the inference counters of `models`
// while it runs, so that an unload of that engine waits for it; Whisper
// recognises with the model in the slot of `models`.
AppResult<recognition_result::TranscriptionResult> local_dispatch(const LocalRecognisers& local, residency::ModelBackend& models,
                                              Service service, audio::SharedAudio audio,
                                              const SettingsSnapshot& config) {
    residency::InferenceCounters& inference = models.inference();
    if (service == Service::Parakeet || service == Service::GigaAM) {
        const inference::EngineKind kind = inference::engine_kind_for_service(service);
        if (const auto& recognise = kind == inference::EngineKind::Parakeet ? local.parakeet : local.gigaam) {
            residency::InferenceScope in_flight(inference, kind);
            return (*recognise)(std::move(audio), config);
        }
    }
    if (is_unbuilt_service(service)) {
        return tl::unexpected(AppError::transcription(fmt::format("{} recogniser is not part of this build", service::name(service))));
    }
    if (service != Service::WhisperCpp) {
        log::warn(kDispatchLog, "dispatch::transcribe: unknown service '{}', defaulting to whisper",
                  service::shown_name(service, config));
    }
    residency::InferenceScope in_flight(inference, inference::EngineKind::Whisper);
    whisper::WhisperSlot* slot = models.whisper_slot();
    if (slot == nullptr) return tl::unexpected(whisper::whisper_no_model_error());
    // A dictation reports progress to the interface.
    return whisper::transcribe_whisper(*slot, std::move(audio), true, whisper::INFERENCE_TIMEOUT, config);
}

// The recogniser's answer with its text and its segments' texts kept to
// printable characters: a recogniser (a remote server above all) may answer
// control bytes that would reach the terminal, the history and the keyboard.
AppResult<recognition_result::TranscriptionResult> printable_result(AppResult<recognition_result::TranscriptionResult> result) {
    if (!result) return result;
    result->text = text::printable_text(result->text);
    if (result->segments.is_array()) {
        for (auto& segment : result->segments) {
            if (!segment.is_object()) continue;
            if (const auto text = segment.find("text"); text != segment.end() && text->is_string()) {
                *text = text::printable_text(text->get_ref<const std::string&>());
            }
        }
    }
    return result;
}

}  // namespace

AppResult<recognition_result::TranscriptionResult> transcribe_locally(const LocalRecognisers& local, residency::ModelBackend& models,
                                                 Service service, audio::SharedAudio audio,
                                                 const SettingsSnapshot& config) {
    return printable_result(local_dispatch(local, models, service, std::move(audio), config));
}

Recognisers local_recognisers(residency::ModelBackend& models, LocalRecognisers local) {
    return {
        .transcribe_with_service =
            [local, &models](Service service, audio::SharedAudio audio, const SettingsSnapshot& config) {
                return transcribe_locally(local, models, service, std::move(audio), config);
            },
        .reload_service_model = [&models](Service service, const SettingsSnapshot& config) { ensure_model_for_service(models, service, config); },
        .local = local,
    };
}

AppResult<recognition_result::TranscriptionResult> reload_and_transcribe(const RecognitionContext& context, Service service,
                                                     audio::SharedAudio audio, const SettingsSnapshot& config,
                                                     std::chrono::milliseconds reload_timeout) {

    // The reload runs on the blocking pool; on a time-out its handle is simply
    // dropped and it goes on in the background.
    auto done = std::make_shared<std::promise<void>>();
    auto reloaded = done->get_future();
    // The reload holds its own copy of the settings: on a time-out it outlives
    // this call, still counted on the recorder while it uses the backend.
    runtime::spawn_blocking([done, service, config, reload = context.recognisers.reload_service_model,
                             counted = context.recorder.tasks_in_flight().hold("the model reload")]() mutable {
        const WorkInFlight::Hold running = std::move(counted);
        try {
            reload(service, config);
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (reloaded.wait_for(reload_timeout) == std::future_status::timeout) {
        log::error(kLogTarget, "auto-reload for '{}' exceeded {}s — engine state may be wedged; proceeding to inference",
                   service::shown_name(service, config), std::chrono::duration_cast<std::chrono::seconds>(reload_timeout).count());
    } else {
        try {
            reloaded.get();
        } catch (const std::exception& e) {
            log::error(kLogTarget, "auto-reload task for '{}' panicked: {}; proceeding to inference",
                       service::shown_name(service, config), e.what());
        } catch (...) {
            log::error(kLogTarget, "auto-reload task for '{}' panicked: {}; proceeding to inference",
                       service::shown_name(service, config), "unknown panic");
        }
    }

    context.recorder.record_engine_activity();
    return printable_result(context.recognisers.transcribe_with_service(service, std::move(audio), config));
}

}  // namespace brimvale::engine::transcription
