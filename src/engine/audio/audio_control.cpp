#include "engine/audio/audio_control.hpp"

#include "log.hpp"

#include <atomic>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::audio_control";

std::atomic<bool> SYSTEM_MUTED_BY_US{false};

}  // namespace

void mute_system_audio(platform::SystemAudioControl& control, const SettingsSnapshot& config) {
    if (!config.get_bool("mute_during_recording", false)) return;
    // A mute state that cannot be read counts as not muted.
    if (auto muted = control.output_muted(); muted && *muted) {
        log::debug(kLog, "Output already muted by user, skipping");
        return;
    }
    if (auto done = control.set_output_muted(true); !done) {
        log::warn(kLog, "Failed to mute output: {}", done.error());
        return;
    }
    log::info(kLog, "System audio muted for recording");
    SYSTEM_MUTED_BY_US.store(true);
}

void unmute_system_audio(platform::SystemAudioControl& control) {
    if (!SYSTEM_MUTED_BY_US.exchange(false)) return;
    if (auto done = control.set_output_muted(false); !done) {
        log::warn(kLog, "Failed to unmute output: {}", done.error());
        return;
    }
    log::info(kLog, "System audio unmuted after recording");
}

bool system_muted_by_us() { return SYSTEM_MUTED_BY_US.load(); }

void reset_system_mute_for_testing() { SYSTEM_MUTED_BY_US.store(false); }

}  // namespace brimvale::engine::audio
