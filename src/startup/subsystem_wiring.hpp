#pragma once
// Connects the subsystems at start-up: the Whisper model backend, the
// recording core's hooks and commands, the transcription pipeline, push-to-
// talk's recording backend, text insertion's shell services and the global
// shortcuts and hotkey clean-up of the life cycle. Called once, before the
// setup hook runs and before the first command can arrive.

namespace brimvale::startup {

void install_subsystem_wiring();

}  // namespace brimvale::startup
