#pragma once
// Puts the recording commands into the engine command router: start, stop,
// cancel and retry of a dictation and the recording status. Called once at
// start-up.

namespace brimvale::engine::audio {

struct Services;

// The commands work with `services`, which outlives them.
void install_recording_commands(Services& services);

}  // namespace brimvale::engine::audio
