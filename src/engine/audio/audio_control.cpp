/*
 * Silences the output for a recording and undoes it afterwards, with muted_by_us carrying the
 * outcome from one step to the other. The undo goes by that flag and not by the setting, so
 * switching the setting off during a recording does not leave the output muted.
 */
#include "engine/audio/audio_control.hpp"

#include "log/log.hpp"

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::audio_control";

}  // namespace

void mute_system_audio(SystemMute& mute, platform::SystemAudioControl& control, const SettingsSnapshot& config) {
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
    // Set only after the mute succeeded, so that a failed one leaves nothing to undo.
    mute.muted_by_us.store(true);
}

void unmute_system_audio(SystemMute& mute, platform::SystemAudioControl& control) {
    if (!mute.muted_by_us.exchange(false)) return;
    if (auto done = control.set_output_muted(false); !done) {
        log::warn(kLog, "Failed to unmute output: {}", done.error());
        return;
    }
    log::info(kLog, "System audio unmuted after recording");
}

}  // namespace brimvale::engine::audio
