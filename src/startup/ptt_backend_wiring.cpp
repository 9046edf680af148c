/*
 * Adapts the dictation functions to the callbacks that push-to-talk calls. The callbacks capture
 * the services by reference and keep no state of their own, so they act on the same recorder and
 * keep-warm object as the rest of the pipeline.
 */
#include "startup/ptt_backend_wiring.hpp"

#include "engine/audio/keep_warm.hpp"
#include "engine/dictation/recording_commands.hpp"
#include "engine/dictation/services.hpp"
#include "settings_flags.hpp"

namespace brimvale::startup {

hotkeys::RecordingBackend wire_recording_backend(engine::dictation::Services& services) {
    return {
        .start_recording = [&services](const engine::dictation::StartRequest& request) {
            return engine::dictation::start_dictation(services, request);
        },
        .stop_recording = [&services] { return engine::dictation::stop_recording(services); },
        .cancel_recording = [&services] { return engine::dictation::cancel_recording(services); },
        // An automated run drives the microphone itself; the key opens nothing.
        .start_keep_warm = [&services] {
            if (settings_cache::e2e_mode()) return;
            // The load state is passed as a callable, so keep-warm can ask for the current value
            // during its run instead of relying on the one at key press.
            services.keep_warm.start(services.recorder, services.platform, services.clock,
                                     [&models = services.model_backend] { return models.load_guard().in_progress(); });
        },
        .stop_keep_warm = [&services] { services.keep_warm.stop(); },
    };
}

}  // namespace brimvale::startup
