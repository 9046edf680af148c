#pragma once
// The back end's reactions to stimuli that are not IPC commands: two of its
// own events (`bv:settings_changed`, `bv:tray_toggle_recording`), a second
// launch redirected by the single-instance guard, a click on the update
// toast, and, in the automated-run mode, a window taking the focus. Each does
// only short work where it is delivered; the recording toggle moves to the
// runtime.
// Log target `brimvale_lib` unless named.

#include "commands/shell_services.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brimvale::engine::dictation {
struct Services;
}  // namespace brimvale::engine::dictation
namespace brimvale::hotkeys {
class BindingHotkey;
}  // namespace brimvale::hotkeys

namespace brimvale::startup {

struct StartupServices;

using Json = nlohmann::json;

// Listener of bv:settings_changed: "*" refreshes the indicators and empties
// the voice-command cache; "language" and "disable_ssl_remote_server"
// refresh the indicators; "voice_commands_list" empties the cache. Any other
// payload changes nothing. "hotkeys_enabled" and "*" also arm or disarm the
// hotkeys of `services.hotkeys` when the stored `hotkeys_enabled` differs
// from the last value applied. "auto_unload_enabled", "auto_unload_programs"
// and "*" start, restart or stop the process monitor so that it watches the
// stored programs while auto-unload is on (unchanged settings leave it as it
// is), through `services`; the cache is emptied through `startup_services`.
void on_settings_changed_event(const StartupServices& startup_services, const commands::ShellServices& services,
                               const Json& payload);

// Records the programs the start-up monitor watches (empty: none), so that
// later settings events compare with them.
void note_auto_unload_applied(const std::vector<std::string>& programs);
void reset_auto_unload_follow_for_testing();

// Listener of bv:tray_toggle_recording: spawns toggle_recording_from_tray.
void on_tray_toggle_recording(engine::dictation::Services& services, const Json& payload);
// Stops a running recording, else starts one (with the last target window
// that `services.hotkeys` tracked, when there is one). A failure is logged.
void toggle_recording_from_tray(engine::dictation::Services& services);

// The single-instance guard's callback in the first instance:
// "--start-transcription" and "--stop-transcription" emit
// bv:cli_binding {"edge": "press"} or {"edge": "release"} (the first of them
// in the arguments), which listen_for_bindings hands to the binding hotkey;
// else "--toggle" or "--toggle-transcription" emits bv:cli_toggle_recording
// {} once; otherwise the main window gets the focus (not in the
// automated-run mode).
void on_second_instance(const std::vector<std::string>& args, const std::filesystem::path& working_dir);

// Hands every bv:cli_binding edge to `binding` from now on.
void listen_for_bindings(std::shared_ptr<hotkeys::BindingHotkey> binding);

// The update toast's activation: emits bv:update_notification_clicked.
void on_toast_activated();

// The shell's window-event handler: in the automated-run mode a window that
// took the focus refuses activation from then on.
void e2e_window_event_hook(const commands::ShellServices& services, const std::string& label,
                           shell::WindowEvent event);

}  // namespace brimvale::startup
