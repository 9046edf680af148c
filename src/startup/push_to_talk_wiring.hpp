#pragma once
// Push-to-talk in the program: the polling thread over the shell's hotkeys'
// state and events hands its actions to the dictation pipeline's taker over
// the services, which opens keep-warm (left off in an automated run) and
// runs the recording commands. The desktop's own bindings
// (--start-transcription, --stop-transcription) hand theirs to the same line.

namespace brimvale::engine::dictation {
struct Services;
}  // namespace brimvale::engine::dictation
namespace brimvale::commands {
struct ShellServices;
}  // namespace brimvale::commands

namespace brimvale::startup {

// Starts the taker over `services` (which outlives it) and the poller over
// `shell`; joining the poller's thread at the shutdown joins the taker too.
void start_push_to_talk(const commands::ShellServices& shell, engine::dictation::Services& services);

}  // namespace brimvale::startup
