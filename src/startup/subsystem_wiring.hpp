#pragma once
// Connects the subsystems at start-up: the settings commands, the Whisper
// model backend, the recording core's hooks and commands, the transcription
// pipeline, push-to-talk's recording backend, text insertion's shell services,
// the global shortcuts and hotkey clean-up of the life cycle, and the quick
// exit. This is
// the whole production wiring: a test that calls it sees what the program
// has. Called once, before the setup hook runs and before the first command
// can arrive.

namespace brimvale::startup {

void install_subsystem_wiring();

}  // namespace brimvale::startup
