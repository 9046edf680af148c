#pragma once
// `setup_app`: runs once on the UI thread after the windows of the
// configuration exist and before the loop dispatches anything else. It
// announces the start, replays the start-up notes, hooks the main window,
// starts the desktop-integration monitors, builds the tray, registers the
// back end's own event listeners, restores the hotkeys from settings.json on
// disk, starts the process monitor when asked, and spawns the start-up task
// last, so that the hotkeys and listeners exist before it runs. No step
// fails the hook: each logs its own failure (or that its subsystem is not
// part of this build) and the next runs.
// Log target `brimvale_lib` unless named.

#include "hotkeys/ptt_actions.hpp"
#include "required_call.hpp"

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::engine::dictation {
struct Services;
}  // namespace brimvale::engine::dictation
namespace brimvale::commands {
struct ShellServices;
}  // namespace brimvale::commands

namespace brimvale::startup {

struct StartupServices;

// The global shortcut that shows or hides the bar.
inline constexpr const char* kToggleWindowShortcut = "Ctrl+Shift+W";

struct SetupOptions {
    // Starts the start-up task, last of all. Default: spawn_startup_task
    // with the start-up services.
    std::function<void()> spawn_startup_task;
    // The dictation pipeline's collaborators, which the tray's recording
    // toggle starts and stops dictations with (they outlive the shell).
    // Null: the toggle is not listened to.
    engine::dictation::Services* services = nullptr;
};

// `startup_services` are the monitors, the tray, the shortcuts and the
// start-up task's calls; `shell_services` what the tray's callbacks, the
// restored repeat hotkey, the auto-unload monitor and the event listeners
// call, and the hotkeys' state that the restored push-to-talk and cancel
// hotkeys are set in and the poller is started over. Both outlive the shell.
void setup_app(const StartupServices& startup_services, const commands::ShellServices& shell_services,
               const SetupOptions& options = {});

// Starts the push-to-talk poller over the hotkeys' state and events of
// `shell`, with the engine's own readiness and main window; it hands its
// actions to `actions`, and its thread joins `taker` (the thread taking them,
// if any) once it has closed them.
void start_push_to_talk_poller(const commands::ShellServices& shell, RequiredShared<hotkeys::PttActions> actions,
                               std::thread taker = {});

// The listeners setup_app registers, for a test to run against a shell
// (`services`: see SetupOptions).
void register_event_listeners(const StartupServices& startup_services, const commands::ShellServices& shell_services,
                              engine::dictation::Services* services = nullptr);

// "[\"a\", \"b\"]": the process monitor's list in its log form.
std::string bracketed_quoted_list(const std::vector<std::string>& items);

}  // namespace brimvale::startup
