#pragma once
// Connects the subsystems at start-up: the settings commands, the Whisper
// model backend, the recording commands, the collaborators of the dictation
// pipeline (each module fills its own members of `services`, which the
// program builds once in run() and which outlives every command and task),
// push-to-talk's recording backend, the global shortcuts and hotkey clean-up of the life cycle, and the quick
// exit. This is
// the whole production wiring: a test that calls it sees what the program
// has. Called once, before the setup hook runs and before the first command
// can arrive.

namespace brimvale::engine::audio {
struct Services;
}  // namespace brimvale::engine::audio
namespace brimvale::engine::router {
struct RouterServices;
}  // namespace brimvale::engine::router

namespace brimvale::commands {
struct ShellServices;
}  // namespace brimvale::commands

namespace brimvale::startup {

void install_subsystem_wiring(engine::audio::Services& services);

// The calls the engine command router makes for the commands it answers
// itself, each the owning subsystem's own: the about window, the cue
// preview, the stored device calibration, the live preview's model check,
// the last transcript, the voice-command dry run, the microphone privacy
// settings and the Whisper model's GPU status.
engine::router::RouterServices wire_router_services();

// What the shell commands, the tray's callbacks, the setup hook and the event
// listeners call, each the owning subsystem's own: the UI-thread watchdog
// markers, insertion and the repeat hotkey, voice commands, autostart, the
// licences window, the indicators, the window flags, monitors and cursor,
// the process monitor, the display change, the LLM step's clipboard flows
// and the quick exit.
commands::ShellServices wire_shell_services();

}  // namespace brimvale::startup
