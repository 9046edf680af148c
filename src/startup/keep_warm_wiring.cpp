#include "startup/keep_warm_wiring.hpp"

#include "engine/audio/keep_warm.hpp"
#include "engine/dictation/services.hpp"
#include "engine/streaming/live_preview.hpp"
#include "settings_flags.hpp"

#include <utility>

namespace brimvale::startup {

void install_keep_warm_and_preview(engine::audio::Services& services) {
    using namespace engine::audio;
    RecordingHooks& hooks = services.recording;
    hooks.stop_keep_warm = stop_keep_warm;
    hooks.take_keep_warm_preroll = take_keep_warm_preroll;
    hooks.arm_live_preview = [](const std::string& service, std::shared_ptr<Recording> recording,
                                const SettingsSnapshot& config) {
        (void)engine::streaming::arm_live_preview(service, std::move(recording), config);
    };
}

hotkeys::RecordingBackend with_keep_warm(engine::audio::Services& services, hotkeys::RecordingBackend backend) {
    // An automated run drives the microphone itself; the key opens nothing.
    backend.start_keep_warm = [&services] {
        if (!settings_cache::e2e_mode()) engine::audio::start_keep_warm(services.recording.models.load_in_progress);
    };
    backend.stop_keep_warm = engine::audio::stop_keep_warm;
    return backend;
}

}  // namespace brimvale::startup
