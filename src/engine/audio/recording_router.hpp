#pragma once
// Puts the recording commands into the engine command router: start, stop,
// cancel and retry of a dictation, the recording status and the stored
// device calibration. Called once at start-up.

namespace brimvale::engine::audio {

void install_recording_commands();

}  // namespace brimvale::engine::audio
