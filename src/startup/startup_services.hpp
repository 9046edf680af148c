#pragma once
// What the setup hook, the start-up task, the event listeners and the
// shutdown reach in subsystems that own the work (desktop integration,
// hotkeys and voice commands, audio, model management, diagnostics), as
// replaceable calls. A member left empty means its subsystem is not part of
// this build: the step that needs it logs that it is skipped and the next
// step runs. Subsystems fill their members at start-up with
// `update_startup_services`; tests replace members the same way.

#include "commands/shell_services.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::startup {

using Json = nlohmann::json;

struct StartupServices {
    // --- Desktop integration (setup hook) ---
    // The display monitor with the main window's id (nothing when unknown).
    std::function<void(std::optional<std::uint64_t> main_window)> start_display_monitor;
    std::function<void(std::uint64_t main_window)> start_hang_watchdog;
    std::function<void()> start_fullscreen_monitor;
    std::function<tl::expected<void, std::string>(const commands::ShellServices&)> build_tray;
    std::function<void()> reconcile_admin_autostart;
    std::function<void()> start_tray_refresh;
    // Listener of bv:recording_started / _stopped / _cancelled.
    std::function<void(const Json& payload)> on_recording_state_event;
    // Global shortcuts through the shell: registers `accelerator` (after
    // unregistering it) with `handler`.
    std::function<tl::expected<void, std::string>(const std::string& accelerator, std::function<void()> handler)>
        register_global_shortcut;
    std::function<void()> on_toggle_window_shortcut;
    // Installs the global-shortcut plug-in and registers "Ctrl+Shift+W" and
    // the repeat-last shortcut itself (UI thread). When set, it replaces
    // register_global_shortcut and the repeat-hotkey registration.
    std::function<void()> setup_global_shortcuts;

    // --- Hotkeys and voice commands ---
    // Clears HOTKEY_LISTENER_STOP and starts the push-to-talk thread.
    std::function<void()> start_hotkey_listener;
    // Stops the push-to-talk poller and joins its thread (may block).
    std::function<void()> cleanup_hotkeys;
    // Empties the voice commands' cache (drop_voice_commands_cache).
    std::function<void()> drop_voice_command_cache;
    // Closes the voice-command audit log without waiting for its lock.
    std::function<void()> close_audit_log;

    // --- Start-up task ---
    std::function<void()> warmup_audio_device;      // blocking; audio subsystem
    std::function<void()> verify_installed_models;  // model management
    std::function<void()> cleanup_logs;             // blocking; diagnostics
    // Sends the held crash records (the non-blank lines, oldest first) to the
    // error relay and keeps the hold file in step; asynchronous on its side.
    // `held_unreadable`: the hold file could not be read and is never written.
    // Empty: the relay is not part of this build.
    std::function<void(const std::vector<std::string>& lines, const std::filesystem::path& held,
                       bool held_unreadable)>
        flush_panic_spool;

    // --- Shutdown ---
    std::function<void()> cleanup_display_monitor;
    // Unmutes the output when a recording muted it.
    std::function<void()> unmute_system_audio;
};

// Runs `edit` on the services under their lock.
void update_startup_services(const std::function<void(StartupServices&)>& edit);
// A copy of the services.
StartupServices startup_services();
// Tests only: empties every member.
void reset_startup_services_for_testing();

}  // namespace brimvale::startup
