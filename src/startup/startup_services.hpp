#pragma once
// What the setup hook, the start-up task and the event listeners reach in
// subsystems that own the work (desktop integration, hotkeys and voice
// commands, audio, model management, diagnostics). run() builds the value
// once with `wire_startup_services` and hands it by reference to what reads
// it; it outlives the shell. Its members are RequiredCall, so a build that
// leaves one out does not compile. Three are optional on purpose, each with
// the behaviour its absence stands for (see the member).

#include "app_error.hpp"
#include "commands/shell_services.hpp"
#include "data_folder_status.hpp"
#include "hotkeys/ptt_tasks.hpp"
#include "required_call.hpp"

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
    RequiredCall<void(std::optional<std::uint64_t> main_window)> start_display_monitor;
    RequiredCall<void(std::uint64_t main_window)> start_hang_watchdog;
    RequiredCall<void()> start_fullscreen_monitor;
    RequiredCall<tl::expected<void, std::string>(const commands::ShellServices&)> build_tray;
    RequiredCall<void()> reconcile_admin_autostart;
    RequiredCall<void()> start_tray_refresh;
    // Listener of bv:recording_started / _stopped / _cancelled.
    RequiredCall<void(const Json& payload)> on_recording_state_event;
    // Installs the global-shortcut plug-in and registers "Ctrl+Shift+W" and
    // the repeat-last shortcut itself (UI thread).
    RequiredCall<void()> setup_global_shortcuts;
    // Global shortcuts through the shell: registers `accelerator` (after
    // unregistering it) with `handler`. When given, it replaces
    // setup_global_shortcuts: the setup hook registers "Ctrl+Shift+W" with
    // on_toggle_window_shortcut (nothing: a shortcut that does nothing) and
    // the repeat hotkey itself.
    std::optional<RequiredCall<tl::expected<void, std::string>(const std::string& accelerator,
                                                               std::function<void()> handler)>>
        register_global_shortcut;
    std::optional<RequiredCall<void()>> on_toggle_window_shortcut;

    // --- Hotkeys and voice commands ---
    // Starts the push-to-talk thread over the hotkeys' state and events of
    // `shell` and `backend` (recording_backend below): in the program
    // start_push_to_talk_poller (setup_hook.hpp), the poller with the
    // engine's own readiness and main window.
    RequiredCall<void(const commands::ShellServices& shell, RequiredShared<const hotkeys::RecordingBackend> backend)>
        start_hotkey_listener;
    // What push-to-talk records with: the recording core's start, stop and
    // cancel, and keep-warm.
    RequiredShared<const hotkeys::RecordingBackend> recording_backend;
    // Empties the voice commands' cache (drop_voice_commands_cache).
    RequiredCall<void()> drop_voice_command_cache;

    // --- Start-up task ---
    // The engine's initialisation with its history database (blocking), and
    // one pass of the periodic history retention over the same database.
    RequiredCall<void()> init_engine;
    RequiredCall<void()> run_history_retention_pass;
    // The active engine's model: its automatic load and its warm-up (both
    // blocking), and the idle watcher that unloads it later.
    RequiredCall<void()> autoload_active_model;
    RequiredCall<AppResult<Json>()> warmup_active_model;
    RequiredCall<void()> start_idle_watcher;
    RequiredCall<void()> warmup_audio_device;      // blocking; audio subsystem
    RequiredCall<void()> verify_installed_models;  // model management
    RequiredCall<void()> cleanup_logs;             // blocking; diagnostics
    // Sends the held crash records (the non-blank lines, oldest first) to the
    // error relay and keeps the hold file in step; asynchronous on its side.
    // `held_unreadable`: the hold file could not be read and is never written.
    RequiredCall<void(const std::vector<std::string>& lines, const std::filesystem::path& held,
                      bool held_unreadable)>
        flush_panic_spool;
    // What the start's write probe found about the settings and data folders
    // (the program's); a refusal is announced once the windows listen.
    const data_folder_status::DataFolderStatus& data_folder;
};

}  // namespace brimvale::startup
