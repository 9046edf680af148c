#include "startup/ptt_backend_wiring.hpp"

#include "engine/audio/keep_warm.hpp"
#include "engine/audio/recording_commands.hpp"
#include "engine/dictation/services.hpp"
#include "settings_flags.hpp"

namespace brimvale::startup {

hotkeys::RecordingBackend wire_recording_backend(engine::audio::Services& services) {
    return {
        .start_recording = [&services](const engine::audio::StartRequest& request) {
            return engine::audio::start_recording(services, request);
        },
        .stop_recording = [&services] { return engine::audio::stop_recording(services); },
        .cancel_recording = [&services] { return engine::audio::cancel_recording(services); },
        // An automated run drives the microphone itself; the key opens nothing.
        .start_keep_warm = [&services] {
            if (settings_cache::e2e_mode()) return;
            services.keep_warm.start(services.recorder, services.platform, services.clock,
                                     services.recording.models.load_in_progress);
        },
        .stop_keep_warm = [&services] { services.keep_warm.stop(); },
    };
}

}  // namespace brimvale::startup
