#include "startup/keep_warm_wiring.hpp"

#include "engine/audio/keep_warm.hpp"
#include "engine/dictation/services.hpp"
#include "settings_flags.hpp"

#include <utility>

namespace brimvale::startup {

hotkeys::RecordingBackend with_keep_warm(engine::audio::Services& services, hotkeys::RecordingBackend backend) {
    // An automated run drives the microphone itself; the key opens nothing.
    backend.start_keep_warm = [&services] {
        if (!settings_cache::e2e_mode()) engine::audio::start_keep_warm(services.recording.models.load_in_progress);
    };
    backend.stop_keep_warm = engine::audio::stop_keep_warm;
    return backend;
}

}  // namespace brimvale::startup
