#include "engine/dictation/processing_handoff.hpp"

#include "app_handle.hpp"
#include "engine/audio/audio_clock.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/dictation/services.hpp"
#include "log.hpp"

namespace brimvale::engine::dictation {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::recording_lifecycle";

}  // namespace

AppResult<nlohmann::json> run_process_recording(Services& services, ProcessRequest request) {
    const std::uint64_t g = request.generation;
    const auto answer = services.process_recording(services, std::move(request));
    // Only a spawned transcription task carries the dictation on; a refused
    // or failed processing ends it here, with its run.
    if ((!answer || answer->status != ProcessingAnswer::Status::Processing) &&
        services.recorder.processing_generation() == g) {
        services.recorder.transition_state_if(audio::AudioStateKind::Processing, audio::AudioState::idle());
    }
    if (!answer) return tl::unexpected(answer.error());
    return answer->to_json();
}

void spawn_transcription_watchdog(audio::Recorder& recorder, audio::AudioClock& clock) {
    const std::uint64_t g = recorder.processing_generation();
    // A timer, not a waiting thread: nothing is held while the run goes on.
    clock.call_at(clock.now() + kTranscriptionWatchdogTimeout, [&recorder, g] {
        if (recorder.processing_generation() == g && recorder.force_idle_if_processing()) {
            log::error(kLog,
                       "transcription watchdog: state stuck in Processing for >180s — forced reset to Idle (hung "
                       "transcription task?)");
            app::emit_event("bv:recording_stopped", {{"reason", "watchdog_timeout"}});
        }
    });
}

}  // namespace brimvale::engine::dictation
