#pragma once
// Muting the system's sound output while the user dictates, so that it does
// not leak into the microphone. The output is unmuted afterwards only when
// this program muted it: an output the user had muted stays muted.
// SYSTEM_MUTED_BY_US remembers that; the undo clears it in one atomic step,
// so the several paths that end a recording (stop, cancel, the consumer
// loop's end, the exit handler) unmute at most once between them.
// Log target `brimvale_lib::engine::audio::audio_control`.

#include "platform/system_audio_control.hpp"
#include "settings_snapshot.hpp"

namespace brimvale::engine::audio {

// The mute step of a recording's start: when `mute_during_recording` (false
// when missing) is true in `config` and the output of `control` is not muted
// yet, mutes it and remembers it. Never fails; failures are logged.
void mute_system_audio(platform::SystemAudioControl& control, const SettingsSnapshot& config);

// Unmutes the output of `control` if this program muted it. A failed unmute
// is logged and not tried again.
void unmute_system_audio(platform::SystemAudioControl& control);

// SYSTEM_MUTED_BY_US (tests).
bool system_muted_by_us();
void reset_system_mute_for_testing();

}  // namespace brimvale::engine::audio
