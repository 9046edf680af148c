#pragma once
// Muting the system's sound output while the user dictates, so that it does
// not leak into the microphone. The output is unmuted afterwards only when
// this program muted it: an output the user had muted stays muted.
// SystemMute remembers that; the undo clears it in one atomic step, so the
// several paths that end a recording (stop, cancel, the consumer loop's end,
// the exit handler) unmute at most once between them.
// Log target `brimvale_lib::engine::audio::audio_control`.

#include "platform/system_audio_control.hpp"
#include "settings/settings_snapshot.hpp"

#include <atomic>

namespace brimvale::engine::audio {

// Whether this program muted the output and has not unmuted it yet. The
// program's is built once in startup::Program and shared by the recording's mute and
// unmute and the shutdown's unmute; a test builds its own.
struct SystemMute {
    std::atomic<bool> muted_by_us{false};
};

// The mute step of a recording's start: when `mute_during_recording` (false
// when missing) is true in `config` and the output of `control` is not muted
// yet, mutes it and remembers it in `mute`. Never fails; failures are logged.
void mute_system_audio(SystemMute& mute, platform::SystemAudioControl& control, const SettingsSnapshot& config);

// Unmutes the output of `control` if `mute` says this program muted it. A
// failed unmute is logged and not tried again.
void unmute_system_audio(SystemMute& mute, platform::SystemAudioControl& control);

}  // namespace brimvale::engine::audio
