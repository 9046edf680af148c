#include "engine/transcription/transcription_task.hpp"

#include "async_runtime.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/dictation/deliver.hpp"
#include "engine/dictation/history_handover.hpp"
#include "engine/audio/recording_commands.hpp"
#include "engine/dictation/services.hpp"
#include "engine/engine_state.hpp"
#include "engine/model_residency.hpp"
#include "engine/model_unload.hpp"
#include "engine/unicode_text.hpp"
#include "engine/whisper/whisper_transcribe.hpp"
#include "log.hpp"
#include "settings_cache.hpp"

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

// The services whose recognisers are not part of this build.
bool is_unbuilt_service(std::string_view service) {
    return service == "parakeet" || service == "gigaam" || service == "openai" || service == "yandex" ||
           service == "remote-server";
}

// Every recogniser call is counted on the inference counters of `models`
// while it runs, so that an unload of that engine waits for it; Whisper
// recognises with the model in the slot of `models`.
AppResult<TranscriptionResult> local_dispatch(const TranscriptionServices& services, ModelBackend& models,
                                              const std::string& service, dictation::SharedAudio audio,
                                              const SettingsSnapshot& config) {
    InferenceCounters& inference = models.inference();
    if (service == "parakeet" || service == "gigaam") {
        const EngineKind kind = engine_kind_for_service(service);
        if (const auto& recognise = kind == EngineKind::Parakeet ? services.parakeet : services.gigaam) {
            InferenceScope in_flight(inference, kind);
            return (*recognise)(std::move(audio), config);
        }
    }
    if (is_unbuilt_service(service)) {
        return tl::unexpected(AppError::transcription(fmt::format("{} recogniser is not part of this build", service)));
    }
    if (service != "whisper-cpp") {
        log::warn(kDispatchLog, "dispatch::transcribe: unknown service '{}', defaulting to whisper", service);
    }
    InferenceScope in_flight(inference, EngineKind::Whisper);
    whisper::WhisperSlot* slot = models.whisper_slot();
    if (slot == nullptr) return tl::unexpected(whisper::whisper_no_model_error());
    // A dictation reports progress to the interface.
    return whisper::transcribe_whisper(*slot, std::move(audio), true, whisper::INFERENCE_TIMEOUT, config);
}

// The saved WAV file once its save has finished; a failed save is no file.
std::optional<std::filesystem::path> await_saved_path(const dictation::PendingSave& pending) {
    if (!pending.valid()) return std::nullopt;
    try {
        return pending.get();
    } catch (...) {
        return std::nullopt;
    }
}

void delete_saved_file(const std::optional<std::filesystem::path>& path) {
    if (!path) return;
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
}

// A run that belongs to no recorded dictation (a retry, a test's hand-made
// start) is read as a dictation that starts now: the settings as they are,
// with the service it recognises with and its target window.
dictation::Dictation unrecorded_dictation(const std::string& service, std::optional<std::int64_t> target_hwnd) {
    nlohmann::json values = SettingsSnapshot::current().values();
    values["service"] = service;
    dictation::Dictation dictation;
    dictation.config = SettingsSnapshot(std::move(values));
    dictation.target_hwnd = target_hwnd;
    return dictation;
}

// After delivery the kept audio is needed only for a retry of a failed
// recognition.
void settle_retry_audio(audio::Recorder& recorder, const dictation::DeliveryOutcome& outcome) {
    if (outcome.kind != dictation::DeliveryKind::Failed) recorder.forget_retry();
}

// Copied right after recognition, so that the entry names the model that
// recognised the dictation even when another one is loaded during delivery.
std::optional<dictation::HistoryData> copy_history_data(ModelBackend& models, const dictation::Dictation& dictation,
                                                    const AppResult<TranscriptionResult>& result) {
    if (!dictation.config.get_bool("history_enabled", true) || !result) return std::nullopt;
    return dictation::HistoryData{result->language, result->segments,
                              dictation::recognising_model_id(models, dictation.service(), dictation.config)};
}

// The recogniser's answer with its text and its segments' texts kept to
// printable characters: a recogniser (a remote server above all) may answer
// control bytes that would reach the terminal, the history and the keyboard.
AppResult<TranscriptionResult> printable_result(AppResult<TranscriptionResult> result) {
    if (!result) return result;
    result->text = unicode_text::printable_text(result->text);
    if (result->segments.is_array()) {
        for (auto& segment : result->segments) {
            if (!segment.is_object()) continue;
            if (const auto text = segment.find("text"); text != segment.end() && text->is_string()) {
                *text = unicode_text::printable_text(text->get_ref<const std::string&>());
            }
        }
    }
    return result;
}

}  // namespace

AppResult<TranscriptionResult> transcribe_locally(const TranscriptionServices& services, ModelBackend& models,
                                                 const std::string& service, dictation::SharedAudio audio,
                                                 const SettingsSnapshot& config) {
    return printable_result(local_dispatch(services, models, service, std::move(audio), config));
}

AppResult<TranscriptionResult> reload_and_transcribe(const dictation::Services& services, const std::string& service,
                                                     dictation::SharedAudio audio, const SettingsSnapshot& config,
                                                     std::chrono::milliseconds reload_timeout) {

    // The reload runs on the blocking pool; on a time-out its handle is simply
    // dropped and it goes on in the background.
    auto done = std::make_shared<std::promise<void>>();
    auto reloaded = done->get_future();
    // The reload holds its own copy of the settings: on a time-out it outlives
    // this call, still counted on the recorder while it uses the backend.
    runtime::spawn_blocking([done, service, config, reload = services.transcription.reload_service_model,
                             &models = services.model_backend,
                             counted = services.recorder.tasks_in_flight().hold("the model reload")]() mutable {
        const WorkInFlight::Hold running = std::move(counted);
        try {
            if (reload) {
                (*reload)(service, config);
            } else {
                ensure_model_for_service(models, service, config);
            }
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (reloaded.wait_for(reload_timeout) == std::future_status::timeout) {
        log::error(kLogTarget, "auto-reload for '{}' exceeded {}s — engine state may be wedged; proceeding to inference",
                   service, std::chrono::duration_cast<std::chrono::seconds>(reload_timeout).count());
    } else {
        try {
            reloaded.get();
        } catch (const std::exception& e) {
            log::error(kLogTarget, "auto-reload task for '{}' panicked: {}; proceeding to inference", service, e.what());
        } catch (...) {
            log::error(kLogTarget, "auto-reload task for '{}' panicked: {}; proceeding to inference", service,
                       "unknown panic");
        }
    }

    services.recorder.record_engine_activity();
    const TranscriptionServices& recognisers = services.transcription;
    if (recognisers.transcribe_with_service)
        return printable_result((*recognisers.transcribe_with_service)(service, std::move(audio), config));
    return printable_result(local_dispatch(recognisers, services.model_backend, service, std::move(audio), config));
}

void run_transcription_task(dictation::Services& services, dictation::TranscriptionTaskStart start) {
    // Returns Processing to Idle if this task ends by an exception.
    audio::RecordingStateGuard guard(services.recorder);
    const std::uint64_t g = start.generation;

    std::optional<dictation::Dictation> unrecorded;
    if (!start.dictation) unrecorded = unrecorded_dictation(start.service, start.target_hwnd);
    const dictation::Dictation& dictation = start.dictation ? *start.dictation : *unrecorded;
    const SettingsSnapshot& config = dictation.config;
    AppResult<TranscriptionResult> result =
        reload_and_transcribe(services, start.service, start.audio, config);
    const std::optional<dictation::HistoryData> history = copy_history_data(services.model_backend, dictation, result);

    // A cancel or the watchdog reset this run while recognition ran: the
    // state is already Idle (or owned by a newer recording), so nothing of
    // this dictation may surface.
    if (services.recorder.generation_aborted(g)) {
        log::info(kLogTarget, "Transcription result discarded — Processing session {} was reset/cancelled while inference ran",
                  g);
        services.recorder.forget_retry();
        guard.disarm();
        delete_saved_file(await_saved_path(start.saved_path));
        return;
    }

    const dictation::DeliveryOutcome outcome = dictation::deliver_transcription(
        services, config, start.target_hwnd, result, dictation::kTranscriptionLabel, start.duration_secs);
    settle_retry_audio(services.recorder, outcome);

    std::optional<std::filesystem::path> saved = await_saved_path(start.saved_path);
    std::optional<std::string> audio_path;
    if (outcome.kind != dictation::DeliveryKind::Delivered) {
        delete_saved_file(saved);
    } else if (saved) {
        audio_path = saved->string();
    }

    dictation::save_history_entry(services.history_db, dictation, history, audio_path, outcome, start.duration_secs);

    // A recording started meanwhile owns the state: the transition leaves it.
    guard.disarm();
    services.recorder.transition_state_if(audio::AudioStateKind::Processing, audio::AudioState::idle());
}

void spawn_transcription_task(dictation::Services& services, dictation::TranscriptionTaskStart start) {
    // Counted from here, before another thread has it, until its last step.
    WorkInFlight::Hold counted = services.recorder.tasks_in_flight().hold("the transcription task");
    runtime::spawn([&services, start = std::move(start), counted = std::move(counted)]() mutable {
        const WorkInFlight::Hold running = std::move(counted);
        // The dictation ends with `start`, whichever way the task ends.
        try {
            run_transcription_task(services, std::move(start));
        } catch (const std::exception& e) {
            log::error(kLogTarget, "Transcription task failed: {}", e.what());
        } catch (...) {
            log::error(kLogTarget, "Transcription task failed: {}", "unknown panic");
        }
    });
}

std::function<void()> retry_transcribe(dictation::Services& services, const audio::RetryJob& job) {
    // A retry is a new request of the user's: the settings as they are now.
    auto dictation = std::make_shared<const dictation::Dictation>(unrecorded_dictation(job.service, job.target_hwnd));
    auto result = std::make_shared<AppResult<TranscriptionResult>>(
        reload_and_transcribe(services, job.service, job.samples, dictation->config));
    auto history = std::make_shared<const std::optional<dictation::HistoryData>>(
        copy_history_data(services.model_backend, *dictation, *result));
    return [&services, result, dictation, history, duration = job.duration_secs] {
        const auto outcome = dictation::deliver_transcription(services, dictation->config, dictation->target_hwnd, *result,
                                                          dictation::kRetryLabel, duration);
        settle_retry_audio(services.recorder, outcome);
        dictation::save_history_entry(services.history_db, *dictation, *history, std::nullopt, outcome, duration);
    };
}

}  // namespace brimvale::engine::transcription
