#include "engine/dictation/finish_dictation.hpp"

#include "runtime/async_runtime.hpp"
#include "engine/audio/audio_clock.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/recording_data.hpp"
#include "engine/audio/recording_transitions.hpp"
#include "engine/delivery/deliver.hpp"
#include "engine/history_save/history_save.hpp"
#include "engine/dictation/services.hpp"
#include "engine/transcription/recognition.hpp"
#include "log/log.hpp"
#include "settings/settings_snapshot.hpp"

#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace brimvale::engine::dictation {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::recording_lifecycle";
constexpr std::string_view kRetryLog = "brimvale_lib::engine::audio::recording_io";
constexpr auto kLogTarget = "brimvale_lib::engine::audio::transcription_pipeline";

// The saved WAV file once its save has finished; a failed save is no file.
std::optional<std::filesystem::path> await_saved_path(const history_save::PendingSave& pending) {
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

// After delivery the kept audio is needed only for a retry of a failed
// recognition.
void settle_retry_audio(audio::Recorder& recorder, const delivery::DeliveryOutcome& outcome) {
    if (outcome.kind != delivery::DeliveryKind::Failed) recorder.forget_retry();
}

// Copied right after recognition, so that the entry names the model that
// recognised the dictation even when another one is loaded during delivery.
std::optional<history_save::HistoryData> copy_history_data(residency::ModelBackend& models, const dictation_value::Dictation& dictation,
                                             const AppResult<recognition_result::TranscriptionResult>& result) {
    if (!dictation.config.get_bool("history_enabled", true) || !result) return std::nullopt;
    return history_save::HistoryData{result->language, result->segments,
                       history_save::recognising_model_id(models, dictation.service(), dictation.config)};
}

}  // namespace

RecordingAnswer RecordingAnswer::of(const preparation::ProcessingAnswer& prepared) {
    if (prepared.status == preparation::ProcessingAnswer::Status::Processing) return RecordingAnswer{};
    return cancelled(prepared.reason);
}

dictation_value::Dictation dictation_starting_now(std::optional<std::int64_t> target_hwnd) {
    dictation_value::Dictation dictation;
    dictation.config = SettingsSnapshot::current();
    dictation.target_hwnd = target_hwnd;
    return dictation;
}

dictation_value::Dictation stopped_dictation(const dictation_value::DictationPtr& running, std::uint64_t generation) {
    dictation_value::Dictation dictation;
    if (running) {
        dictation = *running;
    } else {
        dictation.config = SettingsSnapshot::current();
    }
    dictation.generation = generation;
    return dictation;
}

AppResult<RecordingAnswer> finish_dictation(Services& services, dictation_value::Dictation dictation, dictation_value::Samples audio) {
    // Only a spawned transcription task carries the dictation on; a refused
    // or failed preparation has already taken the state back to Idle.
    const auto answer =
        process_recording(services, std::make_shared<const dictation_value::Dictation>(std::move(dictation)), std::move(audio));
    if (!answer) return tl::unexpected(answer.error());
    return RecordingAnswer::of(*answer);
}

AppResult<RecordingAnswer> finish_stopped_recording(Services& services, const dictation_value::DictationPtr& running,
                                                    const nlohmann::json& payload) {
    spawn_transcription_watchdog(services.recorder, *services.clock, services.events);
    const std::uint64_t g = services.recorder.processing_generation();
    const std::shared_ptr<audio::Recording> recording = running ? running->recording : nullptr;
    if (recording) recording->close_stream();
    services.events.emit("bv:recording_stopped", payload);
    std::vector<float> samples = recording ? recording->take() : std::vector<float>{};
    const std::uint32_t rate = recording ? recording->sample_rate() : 0;
    return finish_dictation(services, stopped_dictation(running, g), dictation_value::Samples{std::move(samples), rate});
}

AppResult<preparation::ProcessingAnswer> process_recording(Services& services, dictation_value::DictationPtr dictation, dictation_value::Samples audio) {
    preparation::Preparation prepared = preparation::prepare_recording(services.audio_prep(), *dictation, std::move(audio));
    if (prepared.task) {
        spawn_transcription_task(services, TranscriptionTaskStart{std::move(prepared.task->audio),
                                                                  std::move(prepared.task->saved_path),
                                                                  prepared.task->duration_secs, std::move(dictation)});
    }
    return std::move(prepared.answer);
}

void run_transcription_task(Services& services, TranscriptionTaskStart start) {
    // Returns Processing to Idle if this task ends by an exception.
    const dictation_value::Dictation& dictation = *start.dictation;
    const std::uint64_t g = dictation.generation;
    audio::RecordingStateGuard guard(services.recorder, g);
    const SettingsSnapshot& config = dictation.config;
    AppResult<recognition_result::TranscriptionResult> result =
        transcription::reload_and_transcribe(services.recognition(), dictation.service(), start.audio, config);
    const std::optional<history_save::HistoryData> history = copy_history_data(services.model_backend, dictation, result);

    // A cancel or the watchdog reset this run while recognition ran: the
    // state is already Idle (or owned by a newer recording), so nothing of
    // this dictation may surface. A reset retry keeps the audio for another.
    // Once claimed, the run is no longer reset: it delivers and ends itself.
    audio::RecordingTransitions transitions(services.recorder);
    if (!transitions.claim_delivery(g)) {
        if (start.retry) {
            log::info(kRetryLog, "Retry transcription result discarded — Processing was reset while inference ran");
        } else {
            log::info(kLogTarget,
                      "Transcription result discarded — Processing session {} was reset/cancelled while inference ran", g);
            services.recorder.forget_retry();
        }
        guard.disarm();
        delete_saved_file(await_saved_path(start.saved_path));
        return;
    }

    const std::string_view label = start.retry ? delivery::kRetryLabel : delivery::kTranscriptionLabel;
    const delivery::DeliveryOutcome outcome =
        delivery::deliver(services.delivery_context(), dictation, result, label, start.duration_secs);
    settle_retry_audio(services.recorder, outcome);

    std::optional<std::filesystem::path> saved = await_saved_path(start.saved_path);
    std::optional<std::string> audio_path;
    if (outcome.kind != delivery::DeliveryKind::Delivered) {
        delete_saved_file(saved);
    } else if (saved) {
        audio_path = saved->string();
    }

    (void)history_save::save_history_entry({services.history_db, services.events}, dictation, history, audio_path, outcome, start.duration_secs);

    // A recording started meanwhile owns the state: the transition leaves it.
    guard.disarm();
    (void)transitions.task_done(g);
}

void spawn_transcription_task(Services& services, TranscriptionTaskStart start) {
    // Counted from here, before another thread has it, until its last step.
    WorkInFlight::Hold counted =
        services.recorder.tasks_in_flight().hold(start.retry ? "the retry task" : "the transcription task");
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

void finish_retried_dictation(Services& services, RetryJob job) {
    spawn_transcription_task(services, TranscriptionTaskStart{.audio = std::move(job.samples),
                                                              .duration_secs = job.duration_secs,
                                                              .dictation = std::move(job.dictation),
                                                              .retry = true});
}

void spawn_transcription_watchdog(audio::Recorder& recorder, audio::AudioClock& clock, Events& events) {
    const std::uint64_t g = recorder.processing_generation();
    // A timer, not a waiting thread: nothing is held while the run goes on.
    clock.call_at(clock.now() + kTranscriptionWatchdogTimeout, [&recorder, &events, g] {
        if (audio::RecordingTransitions(recorder).watchdog(g)) {
            log::error(kLog,
                       "transcription watchdog: state stuck in Processing for >180s — forced reset to Idle (hung "
                       "transcription task?)");
            events.emit("bv:recording_stopped", {{"reason", "watchdog_timeout"}});
        }
    });
}

}  // namespace brimvale::engine::dictation
