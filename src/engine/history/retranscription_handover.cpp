/*
 * Runs a re-transcription of given samples as a background task that shares the recorder's state
 * with dictation. The start call claims Processing, notes its generation and answers at once. The
 * task then recognises the samples, drops the result if that generation was aborted meanwhile, and
 * otherwise delivers it before going back to Idle. The task uses the services by reference, so
 * they must outlive it.
 */
#include "engine/history/retranscription_handover.hpp"

#include "app_handle.hpp"
#include "async_runtime.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/delivery/deliver.hpp"
#include "engine/dictation/services.hpp"
#include "engine/transcription/transcription_task.hpp"
#include "log.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace brimvale::engine::history {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::history::history_api";

void run_retranscription(dictation::Services& services, const RetranscriptionJob& job, std::uint64_t generation) {
    // Puts Processing back to Idle if recognition or delivery throws.
    audio::RecordingStateGuard guard(services.recorder);
    const SettingsSnapshot config = SettingsSnapshot::current();
    const auto result = transcription::reload_and_transcribe(services.recognisers(), job.service, job.samples, config);
    if (services.recorder.generation_aborted(generation)) {
        log::info(kLogTarget, "Re-transcription result discarded — Processing was reset while inference ran");
        // Processing was already reset, so the guard must not touch a state that may now belong to
        // other work.
        guard.disarm();
        return;
    }
    (void)delivery::deliver(services.delivery_context(), dictation::Dictation{.config = config}, result,
                            delivery::kRetranscriptionLabel, job.duration_secs);
    guard.disarm();
    services.recorder.transition_state_if(audio::AudioStateKind::Processing, audio::AudioState::idle());
}

}  // namespace

AppResult<void> start_retranscription(dictation::Services& services, RetranscriptionJob job) {
    // Held until return, so the Idle check and the claim below are one step for whoever else takes
    // this lock.
    const auto lifecycle = services.recorder.hold_lifecycle();
    if (services.recorder.state().kind != audio::AudioStateKind::Idle) {
        return tl::unexpected(AppError::engine(std::string(kRetranscriptionBusy)).with_code(ErrorCode::Busy));
    }
    services.recorder.enter_processing();
    const std::uint64_t generation = services.recorder.processing_generation();
    app::emit_event("bv:transcription_started", nlohmann::json::object());
    // Taken before the spawn, so the task counts as in flight even while it waits to run.
    WorkInFlight::Hold counted = services.recorder.tasks_in_flight().hold("the re-transcription task");
    runtime::spawn([&services, job = std::move(job), generation, counted = std::move(counted)]() mutable {
        const WorkInFlight::Hold running = std::move(counted);
        try {
            run_retranscription(services, job, generation);
        } catch (const std::exception& e) {
            log::error(kLogTarget, "Re-transcription task failed: {}", e.what());
        } catch (...) {
            log::error(kLogTarget, "Re-transcription task failed: {}", "unknown panic");
        }
    });
    return {};
}

}  // namespace brimvale::engine::history
