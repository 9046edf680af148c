/*
 * Runs the re-transcription of already decoded samples as a background task, sharing the
 * recorder's Processing state with live dictations. The caller's thread enters Processing under
 * the lifecycle lock and gets a generation number, which the task carries to prove that the run is
 * still its own. The task recognises, claims delivery with that number, delivers and then reports
 * itself done.
 */
#include "engine/dictation/retranscription_handover.hpp"

#include "runtime/async_runtime.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/recording_transitions.hpp"
#include "dictation_value/dictation.hpp"
#include "log/log.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace brimvale::engine::dictation {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::history::history_api";

void run_retranscription(const Retranscriber& context, const RetranscriptionJob& job, std::uint64_t generation) {
    // Puts Processing back to Idle if recognition or delivery throws.
    audio::RecordingStateGuard guard(context.recorder, generation);
    // Read when the task runs, not when it was requested; recognition and delivery then share this
    // one snapshot.
    const SettingsSnapshot config = SettingsSnapshot::current();
    const auto result = transcription::reload_and_transcribe(context.recognition, job.service, job.samples, config);
    audio::RecordingTransitions transitions(context.recorder);
    // The claim must come between recognition and delivery: a reset during the long inference
    // makes it fail, and the late text is then not delivered.
    if (!transitions.claim_delivery(generation)) {
        log::info(kLogTarget, "Re-transcription result discarded — Processing was reset while inference ran");
        // This run no longer owns the state, so the guard must not touch it on the way out.
        guard.disarm();
        return;
    }
    (void)delivery::deliver(context.delivery, dictation_value::Dictation{.config = config}, result,
                            delivery::kRetranscriptionLabel, job.duration_secs);
    // Disarmed only after delivery has returned, so a throw from it still resets the state; from
    // here task_done ends the run.
    guard.disarm();
    (void)transitions.task_done(generation);
}

}  // namespace

AppResult<void> start_retranscription(const Retranscriber& context, RetranscriptionJob job) {
    audio::Recorder& recorder = context.recorder;
    const auto lifecycle = recorder.hold_lifecycle();
    const std::optional<std::uint64_t> begun = audio::RecordingTransitions(recorder).begin_reprocessing(lifecycle);
    if (!begun) {
        return tl::unexpected(AppError::engine(std::string(kRetranscriptionBusy)).with_code(ErrorCode::Busy));
    }
    const std::uint64_t generation = *begun;
    context.events.emit("bv:transcription_started", nlohmann::json::object());
    // Taken before the spawn, so the work is already counted while the task waits to be run.
    WorkInFlight::Hold counted = recorder.tasks_in_flight().hold("the re-transcription task");
    runtime::spawn([context, job = std::move(job), generation, counted = std::move(counted)]() mutable {
        // Moved into a local so that the count ends with the task's body, after the catch blocks,
        // rather than whenever the closure is destroyed.
        const WorkInFlight::Hold running = std::move(counted);
        try {
            run_retranscription(context, job, generation);
        } catch (const std::exception& e) {
            log::error(kLogTarget, "Re-transcription task failed: {}", e.what());
        } catch (...) {
            log::error(kLogTarget, "Re-transcription task failed: {}", "unknown panic");
        }
    });
    return {};
}

}  // namespace brimvale::engine::dictation
